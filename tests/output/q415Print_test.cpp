// Printing on the simulated copier: pages queued through the engine calls
// go through the engine's tasks, the video board and the machine controller
// and come out as PAM and PNG files; conditions of the copier stop and
// resume printing; the print list's rules, the engine calls and the error
// log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "codec/console.h"
#include "codec/testPages.h"
#include "engineFixture.h"
#include "host/interp/rodadict.h"
#include "host/interp/videoLib.h"
#include "host/service/jobis.h"
#include "host/service/strRes.h"
#include "host/system/copierPaper.h"
#include "host/system/stop.h"
#include "output/codec/pageCodec.h"
#include "output/q415.h"
#include "server/jobLog.h"
#include "server/netStatus.h"
#include "support/stepClock.h"

namespace q415PrintTest {
namespace {

// A page compressed as the compression task does it (no ink limit), in a
// buffer of its own that stays until the test ends.
struct QueuedPage {
    RasterPage raster;
    std::vector<std::uint8_t> compressed;
    PageRecord record{};
};

std::vector<std::uint8_t> compress(const RasterPage& page)
{
    std::vector<std::uint8_t> buf(page.bytes.size() * 2 + 200000, 0);
    CodecPageParams p;
    p.pixelsPerLine = page.width;
    p.lines = page.height;
    p.colourKind = page.mono ? kColourKindMono : kColourKindColour;
    p.buffer = buf.data();
    p.sizeWords = p.maxSizeWords = std::uint32_t(buf.size() / 4);
    int h = 0;
    EXPECT_EQ(acs_CompPageInit(&p, &h), kAcsOk);
    EXPECT_EQ(acs_CompPageBand(h, page.bytes.data(), page.height), kAcsOk);
    CodecPageResult r;
    EXPECT_EQ(acs_CompPageDone(h, &r), kAcsOk);
    std::uint32_t length = fillTrailingNops(buf.data(), r.usedWords * 4);
    std::vector<std::uint8_t> out(buf.begin(), buf.begin() + length);
    acs_CompPageDelete(h);
    return out;
}

std::string slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The CMYK bytes a PAM file carries, after checking its header.
std::string pamBody(const std::string& path, std::uint32_t width, std::uint32_t height)
{
    std::string pam = slurp(path);
    std::string header = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) +
                         "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n";
    EXPECT_EQ(pam.compare(0, header.size(), header), 0) << path;
    return pam.size() >= header.size() ? pam.substr(header.size()) : "";
}

// Whether a PAM body is an 8-bit page as black, with no other ink.
bool blackCarries(const std::string& body, const RasterPage& mono)
{
    if (body.size() != mono.bytes.size() * 4)
        return false;
    for (std::size_t i = 0; i < mono.bytes.size(); ++i)
        if (body[i * 4] || body[i * 4 + 1] || body[i * 4 + 2] || std::uint8_t(body[i * 4 + 3]) != mono.bytes[i])
            return false;
    return true;
}

class Q415PrintTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        jobLogCallsClear();
        videoJobPrintingReset();
        // The conditions shown reach the network status, as the start-up
        // sets it.
        q415SetErrorReport(netStatusPrinterError);
    }

    void TearDown() override
    {
        pages_.clear();
        q415SetErrorReport(nullptr);
        EngineTest::TearDown();
    }

    void startEngine()
    {
        int r = -2;
        ASSERT_TRUE(inTask([&] { r = q415Main(0); }));
        ASSERT_EQ(r, 0);
        ASSERT_TRUE(q415Started);
    }

    // Queues a page of the job; mono pages are black-only 8-bit pages.
    QueuedPage& queue(PageKind kind, std::uint32_t w, std::uint32_t h, bool mono, int job, int page,
                      int copies = 1, float mediaW = 612, float mediaH = 792, bool manualFeed = false)
    {
        QueuedPage& q = make(kind, w, h, mono, job, page, copies, mediaW, mediaH, manualFeed);
        EXPECT_EQ(VD_PrintPageDict(0, &q.record, 0), 0);
        return q;
    }

    // A page as queue() makes it, not yet queued.
    QueuedPage& make(PageKind kind, std::uint32_t w, std::uint32_t h, bool mono, int job, int page,
                     int copies = 1, float mediaW = 612, float mediaH = 792, bool manualFeed = false)
    {
        auto q = std::make_unique<QueuedPage>();
        q->raster = testPage(kind, w, h, mono);
        q->compressed = compress(q->raster);
        PageRecord& r = q->record;
        r.jobId = job;
        r.pageNumber = page;
        std::strcpy(r.document, "test document");
        r.engine.colorModel = mono ? 0 : 3;
        r.engine.bitsPerColor = 0;
        r.engine.packing = 0;
        r.engine.byteWidth = std::int32_t(mono ? w : w * 4);
        r.engine.resolutionX = r.engine.resolutionY = 600;
        r.engine.mediaWidth = mediaW;
        r.engine.mediaHeight = mediaH;
        r.raster.buffer = q->compressed.data();
        r.raster.size = std::int32_t(q->compressed.size());
        r.raster.lineCount = std::int32_t(h);
        r.raster.pageCountIncrement = copies;
        r.raster.manualFeed = manualFeed ? 1 : 0;
        pages_.push_back(std::move(q));
        return *pages_.back();
    }

    bool printed(std::size_t files, int ticks = 3000)
    {
        return stepUntil([&] { return sim::copierPagesWritten().size() >= files; }, ticks);
    }

    // An empty print list and end-of-job ring.
    static void clearList()
    {
        while (PrintNode* n = q415State.print.head) {
            q415State.print.unlink(n);
            delete n;
        }
        for (int& e : q415State.eoj)
            e = -1;
    }

    std::string out(const std::string& name) { return root_ + "/out/" + name; }

    std::vector<std::unique_ptr<QueuedPage>> pages_;
};

TEST_F(Q415PrintTest, ColourPagePrintsAsItsRasterInFourSeparations)
{
    startEngine();
    QueuedPage& p = queue(PageKind::Photo, 96, 40, false, 3, 1);
    int job = 3;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(1));
    EXPECT_EQ(sim::copierPagesWritten()[0], out("job3-page1.pam"));
    EXPECT_EQ(sim::copierSeparations(), 4);
    std::string body = pamBody(out("job3-page1.pam"), 96, 40);
    EXPECT_TRUE(body == std::string(p.raster.bytes.begin(), p.raster.bytes.end()))
        << "the PAM holds the page's raster";
    std::string png = slurp(out("job3-page1.png"));
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    // The page is retired, logged and the job finished.
    ASSERT_TRUE(stepUntil([] { return !jobLogCalls().empty() && jobLogCalls().back().event == kJobLogFinished; },
                          1000));
    EXPECT_EQ(VD_HasPagesToPrint(0), 0);
    EXPECT_EQ(VD_GetPageCount(0), 1);
}

// The copier prints a sheet while the controller goes on: the files of a
// finished sheet are written beside the board, not by the task whose
// transfer finished it.  With the writing held up, the job still prints to
// its end on the board; but its end is reported (the job log, the job-state
// lists) only once its page is whole on the disk.
TEST_F(Q415PrintTest, TheBoardGoesOnWhileASheetsFilesAreWrittenAndTheJobEndsAfterThem)
{
    startEngine();
    sim::copierHoldWriting(true);
    QueuedPage& p = queue(PageKind::Photo, 96, 40, false, 7, 1);
    int job = 7;
    VD_EndOfJob(0, &job);
    auto finished = [] {
        for (const JobLogCall& c : jobLogCalls())
            if (c.job == 7 && c.event == kJobLogFinished)
                return true;
        return false;
    };
    ASSERT_TRUE(stepUntil([] { return sim::copierSeparations() == 4 && VD_HasPagesToPrint(0) == 0; }, 3000))
        << "the board prints the page while its files wait";
    // The clean-up task looks at the printed pages every 100 ticks.
    EXPECT_FALSE(stepUntil(finished, 500)) << "the job ends while its page is still being written";
    JobIsEntry printing;
    getJobIsInformation(kJobIsPrinting, &printing);
    EXPECT_EQ(printing.job, 7) << "the job is listed at work until its page is written";
    EXPECT_FALSE(std::ifstream(out("job7-page1.pam")).good()) << "no page file before it is written";
    sim::copierHoldWriting(false);
    ASSERT_TRUE(stepUntil(finished, 500));
    EXPECT_EQ(sim::copierPagesWritten(), std::vector<std::string>{out("job7-page1.pam")});
    EXPECT_TRUE(pamBody(out("job7-page1.pam"), 96, 40) == std::string(p.raster.bytes.begin(), p.raster.bytes.end()));
    EXPECT_FALSE(slurp(out("job7-page1.png")).empty());
    getJobIsInformation(kJobIsPrinting, &printing);
    EXPECT_EQ(printing.job, -1);
}

// A stop ends the jobs whose sheets have all come out, so that the next
// start does not print them again, however long their last pages take to
// be written: past every bound of the stop.  Only a second signal cuts
// that short, and then within half a second.  The stop's wait on the host steps
// the clock a tick at a time here, where the program's waits a tick for a
// signal.
class ControllerStopTest : public Q415PrintTest {
protected:
    bool finished(int job)
    {
        for (const JobLogCall& c : jobLogCalls())
            if (c.job == job && c.event == kJobLogFinished)
                return true;
        return false;
    }

    // A job of one page whose sheet has come out and whose files wait to
    // be written.
    void sheetOutFilesHeld(int job)
    {
        startEngine();
        sim::copierHoldWriting(true);
        std::uint64_t before = sim::copierSheetsFinished();
        queue(PageKind::Photo, 96, 40, false, job, 1);
        VD_EndOfJob(0, &job);
        ASSERT_TRUE(stepUntil([&] { return sim::copierSheetsFinished() == before + 1; }, 3000));
        ASSERT_FALSE(finished(job));
    }

    // The stop, its wait stepping the clock kStep ticks a time; from the
    // tick `release` on the page files are written, from `signal` on a
    // second signal comes.  The ticks the stop took.
    static constexpr std::uint32_t kStep = 5;
    std::uint32_t stop(std::uint32_t release, std::uint32_t signal, int* result)
    {
        const std::uint32_t begun = tickGet();
        bool released = false;
        *result = controllerStop("vzt5", [&] {
            {
                HostWait away;
                std::thread([] { kernelClockStep(kStep); }).join();
            }
            std::uint32_t now = tickGet() - begun;
            if (now >= release && !released) {
                released = true;
                sim::copierHoldWriting(false);
            }
            return now >= signal ? SIGINT : 0;
        });
        return tickGet() - begun;
    }
};

TEST_F(ControllerStopTest, AJobWhoseSheetsHaveComeOutIsEndedWhateverTheBound)
{
    sheetOutFilesHeld(7);
    // Well past the time the stop gives its task to get the processor, and
    // past the half minute it once gave the jobs printed to end.
    const std::uint32_t release = kStopTaskStartTicks + 40 * kTicksPerSecond;
    int result = -1;
    std::uint32_t took = stop(release, UINT32_MAX, &result);
    EXPECT_EQ(result, 0);
    EXPECT_GE(took, release) << "the stop ended before the job";
    EXPECT_LT(took, release + 300) << "the job ends once its page is written";
    EXPECT_TRUE(finished(7)) << "the job would print again at the next start";
    EXPECT_TRUE(std::ifstream(out("job7-page1.pam")).good());
    EXPECT_EQ(q415State.disconnected, 1) << "the engine starts no new print run";
}

TEST_F(ControllerStopTest, ASecondSignalEndsTheStopWithinHalfASecond)
{
    sheetOutFilesHeld(8);
    int result = -1;
    std::uint32_t took = stop(UINT32_MAX, 200, &result);
    EXPECT_EQ(result, SIGINT);
    EXPECT_GE(took, 200u);
    EXPECT_LE(took, 200u + kStopAtOnceTicks + kStep);
    EXPECT_FALSE(finished(8)) << "its page is not written: the job is not ended";
    sim::copierHoldWriting(false);
    EXPECT_TRUE(stepUntil([&] { return finished(8); }, 500));
}

TEST_F(Q415PrintTest, ALaterRunNeverReplacesTheEarlierRunsPages)
{
    startEngine();
    auto printJob3 = [&](std::size_t files) {
        queue(PageKind::Text, 32, 8, true, 3, 1);
        int job = 3;
        VD_EndOfJob(0, &job);
        return printed(files);
    };
    ASSERT_TRUE(printJob3(1));
    EXPECT_EQ(sim::copierPagesWritten().back(), out("job3-page1.pam")) << "the first run's names are untagged";
    std::string first = slurp(out("job3-page1.pam"));
    std::ofstream(out("job3-page1.pam"), std::ios::binary | std::ios::app) << "kept";
    // Each start of the controller numbers its jobs from 1 again.
    for (int run = 2; run <= 3; ++run) {
        sim::copierSetOutDir(root_ + "/out");
        ASSERT_TRUE(printJob3(std::size_t(run)));
        std::string name = "run" + std::to_string(run) + "-job3-page1";
        EXPECT_EQ(sim::copierPagesWritten().back(), out(name + ".pam"));
        EXPECT_EQ(slurp(out(name + ".pam")), first) << "the same page";
        EXPECT_FALSE(slurp(out(name + ".png")).empty());
    }
    EXPECT_EQ(slurp(out("job3-page1.pam")), first + "kept") << "the earlier page is left as it was";
}

// A run stopped while a page was written leaves its half-written file under
// its hidden temporary name; the next start takes the folder without it,
// and leaves everything else there as it was.
TEST_F(Q415PrintTest, AStartRemovesThePageFilesAnEarlierRunLeftUnfinished)
{
    const std::string dir = root_ + "/out";
    std::filesystem::create_directories(dir + "/kept");
    const std::vector<std::string> unfinished = {".job1-page1.pam.part", ".job12-page3.png.part",
                                                 ".run4-job2-page1.pam.part", ".job2-page1-copy2.pam.part"};
    const std::vector<std::string> others = {
        "job1-page1.pam",        "run2-job1-page1.png",      ".notes.part",         ".job1-page1.pam.partial",
        "job1-page1.pam.part",   ".job1-page1.txt.part",     ".jobX-page1.pam.part", ".run-job1-page1.pam.part",
        "kept/.job1-page1.pam.part",
    };
    for (const auto& name : unfinished)
        std::ofstream(dir + "/" + name) << "half a page";
    for (const auto& name : others)
        std::ofstream(dir + "/" + name) << "not the copier's";
    std::filesystem::create_directory(dir + "/.job5-page1.pam.part");

    sim::copierSetOutDir(dir);
    for (const auto& name : unfinished)
        EXPECT_FALSE(std::filesystem::exists(dir + "/" + name)) << name;
    for (const auto& name : others)
        EXPECT_EQ(slurp(dir + "/" + name), "not the copier's") << name;
    EXPECT_TRUE(std::filesystem::is_directory(dir + "/.job5-page1.pam.part")) << "a folder is not a page file";

    // The run goes on in the folder as ever.
    startEngine();
    queue(PageKind::Text, 32, 8, true, 1, 1);
    int job = 1;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(1));
    EXPECT_EQ(sim::copierPagesWritten().back(), out("run3-job1-page1.pam"));
}

TEST_F(Q415PrintTest, BlackOnlyPageIsOneSeparationAndCopiesAreFilesOfTheirOwn)
{
    startEngine();
    QueuedPage& p = queue(PageKind::Text, 80, 30, true, 5, 1, 2);
    int job = 5;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(2));
    EXPECT_EQ(sim::copierSeparations(), 2) << "one separation a copy";
    EXPECT_EQ(sim::copierColourMode(), 0x02);
    std::vector<std::string> files = sim::copierPagesWritten();
    EXPECT_EQ(files, (std::vector<std::string>{out("job5-page1.pam"), out("job5-page1-copy2.pam")}));
    for (const std::string& f : files)
        EXPECT_TRUE(blackCarries(pamBody(f, 80, 30), p.raster)) << "black carries the page, no other ink: " << f;
}

TEST_F(Q415PrintTest, PagesOfAJobPrintInOneRunWithTheirCopies)
{
    struct Case {
        bool mono;
        int copies;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {false, 1, {"job20-page1.pam", "job20-page2.pam", "job20-page3.pam"}},
        {true, 2,
         {"job21-page1.pam", "job21-page1-copy2.pam", "job21-page2.pam", "job21-page2-copy2.pam",
          "job21-page3.pam", "job21-page3-copy2.pam"}},
    };
    startEngine();
    std::size_t before = 0;
    int job = 20;
    for (const Case& c : cases) {
        std::vector<QueuedPage*> queued;
        for (int page = 1; page <= 3; ++page)
            queued.push_back(&queue(page == 2 ? PageKind::Photo : PageKind::Text, 40, 12, c.mono, job, page, c.copies));
        VD_EndOfJob(0, &job);
        ASSERT_TRUE(printed(before + c.files.size())) << job;
        std::vector<std::string> files = sim::copierPagesWritten();
        ASSERT_EQ(files.size(), before + c.files.size());
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(files[before + i], out(c.files[i]));
            const RasterPage& r = queued[i / std::size_t(c.copies)]->raster;
            std::string body = pamBody(files[before + i], 40, 12);
            EXPECT_TRUE(c.mono ? blackCarries(body, r) : body == std::string(r.bytes.begin(), r.bytes.end()))
                << c.files[i];
        }
        ASSERT_TRUE(stepUntil([&] { return !jobLogCalls().empty() && jobLogCalls().back().job == job &&
                                           jobLogCalls().back().event == kJobLogFinished; },
                              1000))
            << job;
        before = files.size();
        ++job;
    }
    EXPECT_EQ(VD_GetPageCount(0), 9);
    EXPECT_EQ(VD_HasPagesToPrint(0), 0);
}

// The copier images a sheet into the memory of the sheet written before
// it: a black page after a colour page of the same size has none of the
// colour page's ink.
TEST_F(Q415PrintTest, ABlackPageAfterAColourPageCarriesNoneOfItsInk)
{
    startEngine();
    queue(PageKind::Photo, 40, 12, false, 30, 1);
    int job = 30;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(1));
    ASSERT_TRUE(stepUntil([&] { return !jobLogCalls().empty() && jobLogCalls().back().job == job &&
                                       jobLogCalls().back().event == kJobLogFinished; },
                          1000));
    QueuedPage& k = queue(PageKind::Text, 40, 12, true, 31, 1);
    job = 31;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(2));
    EXPECT_EQ(sim::copierPagesWritten().back(), out("job31-page1.pam"));
    EXPECT_TRUE(blackCarries(pamBody(out("job31-page1.pam"), 40, 12), k.raster)) << "black carries the page alone";
}

TEST_F(Q415PrintTest, ColourPageWithBlackOnlyPrintsTheBlackSeparation)
{
    startEngine();
    RasterPage k = testPage(PageKind::Text, 48, 16, true);
    QueuedPage& p = make(PageKind::Photo, 48, 16, false, 25, 1);
    // The same page as a 32-bit page with black ink only.
    std::vector<std::uint8_t> cmyk(k.bytes.size() * 4, 0);
    for (std::size_t i = 0; i < k.bytes.size(); ++i)
        cmyk[i * 4 + 3] = k.bytes[i];
    p.raster.bytes = cmyk;
    p.compressed = compress(p.raster);
    p.record.raster.buffer = p.compressed.data();
    p.record.raster.size = std::int32_t(p.compressed.size());
    p.record.reserved9 = 1;
    ASSERT_EQ(VD_PrintPageDict(0, &p.record, 0), 0);
    int job = 25;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(1));
    EXPECT_EQ(sim::copierSeparations(), 1);
    EXPECT_EQ(sim::copierColourMode(), 0x02);
    EXPECT_TRUE(pamBody(out("job25-page1.pam"), 48, 16) == std::string(cmyk.begin(), cmyk.end()));
}

TEST_F(Q415PrintTest, WarningsSleepAndDisconnect)
{
    sim::copierSetTonerLow(0x20);
    startEngine();
    int list[kEngineWarningsMax] = {};
    ASSERT_TRUE(stepUntil([&] { return VD_GetWarnings(0, list) == 1; }, 300));
    EXPECT_EQ(list[0], 155);
    sim::copierSetTonerLow(0);
    ASSERT_TRUE(stepUntil([&] { return VD_GetWarnings(0, list) == 0; }, 300));

    VD_SetSleepTimer(0, 1);
    EXPECT_EQ(gl_sleepTimer, 6000);
    gl_sleepTimer = 300; // a sleep timer of 3 seconds
    ASSERT_TRUE(stepUntil([] { return sim::copierAsleep(); }, 700));
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStAsleep; }, 300));
    VD_SetSleepTimer(0, 0);
    ASSERT_TRUE(stepUntil([] { return !sim::copierAsleep(); }, 300)) << "no sleep timer wakes the engine";

    VD_Disconnect(0, 0);
    queue(PageKind::Text, 32, 8, true, 26, 1);
    int job = 26;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStDisconnected; }, 300));
    for (int i = 0; i < 300; ++i)
        tick();
    EXPECT_TRUE(sim::copierPagesWritten().empty()) << "no print run while disconnected";
    VD_Disconnect(0, 1);
    ASSERT_TRUE(printed(1));
}

TEST_F(Q415PrintTest, UncompressedPagesPrintLineByLine)
{
    startEngine();
    struct Case {
        bool mono;
        int yRes;
    };
    const Case cases[] = {{true, 600}, {false, 600}, {true, 300}};
    int job = 70;
    std::size_t files = 0;
    for (const Case& c : cases) {
        auto q = std::make_unique<QueuedPage>();
        q->raster = testPage(PageKind::Photo, 40, 10, c.mono);
        PageRecord& r = q->record;
        r.jobId = job;
        r.pageNumber = 1;
        r.engine.colorModel = c.mono ? 0 : 3;
        r.engine.bitsPerColor = 8;
        r.engine.byteWidth = std::int32_t(c.mono ? 40 : 160);
        r.engine.resolutionX = 600;
        r.engine.resolutionY = float(c.yRes);
        r.engine.mediaWidth = 612;
        r.engine.mediaHeight = 792;
        r.raster.buffer = q->raster.bytes.data();
        r.raster.size = std::int32_t(q->raster.bytes.size());
        r.raster.lineCount = 10;
        r.raster.pageCountIncrement = 1;
        ASSERT_EQ(VD_PrintPageDict(0, &r, 0), 0);
        pages_.push_back(std::move(q));
        VD_EndOfJob(0, &job);
        ASSERT_TRUE(printed(++files)) << job;
        std::string body = pamBody(out("job" + std::to_string(job) + "-page1.pam"), 40, 10);
        const RasterPage& raster = pages_.back()->raster;
        if (c.yRes >= 400) {
            EXPECT_TRUE(c.mono ? blackCarries(body, raster)
                               : body == std::string(raster.bytes.begin(), raster.bytes.end()))
                << job;
        }
        ++job;
    }
}

TEST_F(Q415PrintTest, PaperOutStopsPrintingUntilPaperIsLoaded)
{
    // The tables own their strings: these are taken out again in any case.
    struct Strings {
        ~Strings() { sysLCDStrs[137] = sysLCDStrs[197] = sysRegularStrs[137] = sysRegularStrs[197] = nullptr; }
    } strings;
    sysLCDStrs[137] = "Load %s in cassette 1";
    sysLCDStrs[197] = "A4";
    sysRegularStrs[137] = "Cassette 1: out of %s paper";
    sysRegularStrs[197] = "A4";
    netStatusReset();
    startEngine();
    sim::copierSetPaperLoaded(1, false);
    VD_PrinterSetExternalVar(0, "trayselect", "MAIN_CASS");
    queue(PageKind::LineArt, 64, 20, true, 7, 1, 1, 595, 842);
    int job = 7;
    VD_EndOfJob(0, &job);
    sim::copierSetPaperSize(1, 1);
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStPaperOutCass1; }, 1000));
    EXPECT_STREQ(q415ShownText(), "Load A4 in cassette 1");
    // The serial task writes the record right after showing the condition.
    EXPECT_TRUE(stepUntil([] { return VD_GetNumberErrors(0) == 1; }, 5));
    char text[80];
    std::int32_t time = 0, count = -1;
    EXPECT_EQ(VD_GetErrorLog(0, 0, text, &time, &count), 0);
    EXPECT_STREQ(text, "Cassette 1: out of A4 paper");
    EXPECT_EQ(count, 0);
    char status[512];
    netStatusInfo(status, sizeof status);
    EXPECT_NE(std::string(status).find("Cassette 1: out of A4 paper"), std::string::npos)
        << "the network status shows the engine's error: " << status;
    for (int i = 0; i < 5; ++i)
        tick();
    EXPECT_EQ(VD_GetNumberErrors(0), 1) << "the same condition is logged once";
    EXPECT_TRUE(sim::copierPagesWritten().empty());

    sim::copierSetPaperLoaded(1, true);
    ASSERT_TRUE(printed(1));
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStReady; }, 1000));
    netStatusInfo(status, sizeof status);
    EXPECT_EQ(std::string(status).find("Cassette 1"), std::string::npos) << "the error is cleared: " << status;
}

TEST_F(Q415PrintTest, CassettesHoldThePpdsPaperAndTheOperatorLoadsWhatAPageWaitsFor)
{
    struct Strings {
        ~Strings()
        {
            for (int n : {136, 195, 196, 197, 198})
                sysLCDStrs[n] = sysRegularStrs[n] = nullptr;
        }
    } strings;
    sysLCDStrs[136] = sysRegularStrs[136] = "Load %s paper";
    const char* names[] = {"Letter", "Legal", "A4", "B5"};
    for (int i = 0; i < 4; ++i)
        sysLCDStrs[195 + i] = sysRegularStrs[195 + i] = names[i];
    put("q415/q415.ppd", "*PPD-Adobe: \"4.3\"\n*DefaultPaperDimension: Letter\n"
                         "*PaperDimension Letter/US Letter: \"612 792\"\n*PaperDimension A4/A4: \"595 842\"\n"
                         "*PaperDimension Letter2/Letter again: \"612 792\"\n"
                         "*PaperDimension Legal/US Legal: \"612 1008\"\n*PaperDimension B5/B5: \"516 729\"\n");
    startEngine();
    EXPECT_EQ(inTask([] { copierPaperFromPpd("/scsi0/q415/q415.ppd"); }), true);
    EXPECT_EQ(loadPaper("A4"), -1) << "no page waits for paper";
    // A4 comes from cassette 2, Letter from cassette 1, by automatic choice.
    queue(PageKind::Text, 32, 8, true, 4, 1, 1, 595, 842);
    queue(PageKind::Text, 32, 8, true, 5, 1, 1, 612, 792);
    for (int job : {4, 5})
        VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(2));
    // Legal is in the manual feeder only: the page waits for the operator.
    queue(PageKind::Text, 32, 8, true, 6, 1, 1, 612, 1008);
    int job = 6;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStPaperOut; }, 1000));
    EXPECT_STREQ(q415ShownText(), "Load Legal paper");
    EXPECT_EQ(q415PaperWaitTray(), 1);
    EXPECT_EQ(loadPaper("Tabloid"), -1);
    EXPECT_EQ(loadPaper("legal"), 0);
    ASSERT_TRUE(printed(3));
    EXPECT_EQ(sim::copierPagesWritten().back(), out("job6-page1.pam"));
}

// A page that asks for manual feed comes from the manual feeder whatever
// its size; the operator may load paper into a tray named, so that a size
// no cassette holds does not push a cassette's paper out.
TEST_F(Q415PrintTest, ManualFeedPagesComeFromTheFeederAndPaperGoesIntoTheTrayNamed)
{
    struct Strings {
        ~Strings()
        {
            for (int n : {136, 139, 195, 196, 197, 198})
                sysLCDStrs[n] = sysRegularStrs[n] = nullptr;
        }
    } strings;
    sysLCDStrs[136] = sysRegularStrs[136] = "Load %s paper";
    sysLCDStrs[139] = sysRegularStrs[139] = "Manual feed %s paper";
    const char* names[] = {"Letter", "Legal", "A4", "B5"};
    for (int i = 0; i < 4; ++i)
        sysLCDStrs[195 + i] = sysRegularStrs[195 + i] = names[i];
    put("q415/q415.ppd", "*PPD-Adobe: \"4.3\"\n*PaperDimension Letter/US Letter: \"612 792\"\n"
                         "*PaperDimension A4/A4: \"595 842\"\n*PaperDimension Legal/US Legal: \"612 1008\"\n");
    startEngine();
    EXPECT_EQ(inTask([] { copierPaperFromPpd("/scsi0/q415/q415.ppd"); }), true);
    // Legal is in the manual feeder: a Legal page that asks for it prints,
    // and so does the Letter page after it, from cassette 1.
    queue(PageKind::Text, 32, 8, true, 4, 1, 1, 612, 1008, true);
    queue(PageKind::Text, 32, 8, true, 5, 1, 1, 612, 792);
    for (int job : {4, 5})
        VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(2));
    EXPECT_EQ(sim::copierPagesWritten()[0], out("job4-page1.pam"));
    // A manual-feed page of a size the feeder does not hold is still fed
    // from it, as the operator puts it in; with the feeder empty it waits.
    sim::copierSetPaperLoaded(3, false);
    queue(PageKind::Text, 32, 8, true, 6, 1, 1, 595, 842, true);
    int job = 6;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStManualFeed; }, 1000));
    EXPECT_EQ(q415PaperWaitTray(), 3);
    EXPECT_EQ(loadPaper("A4", 4), -1) << "no tray 4";
    EXPECT_EQ(loadPaper("A4"), 0);
    ASSERT_TRUE(printed(3));
    // Legal without manual feed waits for a cassette; loaded into cassette 2
    // by name, cassette 1 keeps its Letter for the next job.
    queue(PageKind::Text, 32, 8, true, 7, 1, 1, 612, 1008);
    queue(PageKind::Text, 32, 8, true, 8, 1, 1, 612, 792);
    for (int j : {7, 8})
        VD_EndOfJob(0, &j);
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStPaperOut; }, 1000));
    EXPECT_EQ(loadPaper("Legal", 2), 0);
    ASSERT_TRUE(printed(5));
    EXPECT_EQ(sim::copierPagesWritten()[3], out("job7-page1.pam"));
    EXPECT_EQ(sim::copierPagesWritten()[4], out("job8-page1.pam"));
}

// A page queued while the engine waits between its looks at the print list
// (just after a run, say) is printed at once, not at the next look.
TEST_F(Q415PrintTest, APageQueuedBetweenLooksPrintsAtOnce)
{
    startEngine();
    int job = 40;
    queue(PageKind::Text, 48, 16, true, job, 1);
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(1));
    // The run ends with its sheet out of the machine.
    ASSERT_TRUE(stepUntil([] { return VD_HasPagesToPrint(0) == 0 && !q415State.printing; }, 1000));
    job = 41;
    queue(PageKind::Text, 48, 16, true, job, 1);
    VD_EndOfJob(0, &job);
    EXPECT_TRUE(printed(2, 10));
}

TEST_F(Q415PrintTest, SilentMachineControllerShowsDisconnectedThenPrintingResumes)
{
    startEngine();
    sim::copierSetSilent(true);
    queue(PageKind::Text, 48, 16, true, 9, 1);
    int job = 9;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStDisconnected; }, 1000));
    // The engine goes on asking, but no question holds the command lock
    // for good.
    EXPECT_TRUE(stepUntil([this] { return mcLockFree(); }, 1000));
    EXPECT_TRUE(sim::copierPagesWritten().empty());
    sim::copierSetSilent(false);
    ASSERT_TRUE(printed(1));
    ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStReady; }, 1000));
}

// A machine controller that answers late in the middle of a print run (a
// loaded host), or takes nothing for a while, is shown as not connected
// for as long as it says nothing; the engine goes on asking, and once it
// answers again the engine is back, the run is watched to its end and the
// page is counted as printed: on paper once, neither lost nor twice.
TEST_F(Q415PrintTest, AControllerSilentDuringARunIsBackOnceItAnswers)
{
    struct Case {
        const char* name;
        void (*quiet)(bool);
    };
    const Case cases[] = {{"answers late", sim::copierHoldReplies}, {"takes nothing", sim::copierSetSilent}};
    startEngine();
    int job = 30;
    std::size_t pages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int stops = sim::copierStops();
        queue(PageKind::Photo, 48, 16, false, job, 1);
        VD_EndOfJob(0, &job);
        // The video task stops the run after its last sheet: the serial
        // task now watches the run to its end.
        ASSERT_TRUE(stepUntil([&] { return sim::copierStops() > stops; }, 1000));
        c.quiet(true);
        ASSERT_TRUE(stepUntil([] { return q415ShownStatus() == kStDisconnected; }, 2000));
        // Long enough for any time-out: nothing ends while it is silent.
        for (int t = 0; t < 1000; ++t)
            tick();
        EXPECT_EQ(q415ShownStatus(), kStDisconnected);
        EXPECT_EQ(VD_HasPagesToPrint(0), 1);
        c.quiet(false);
        ASSERT_TRUE(stepUntil([&] { return !jobLogCalls().empty() && jobLogCalls().back().job == job &&
                                           jobLogCalls().back().event == kJobLogFinished; },
                              2000));
        EXPECT_EQ(q415ShownStatus(), kStReady);
        EXPECT_EQ(VD_HasPagesToPrint(0), 0);
        EXPECT_EQ(sim::copierPagesWritten().size(), ++pages) << "the page once";
        EXPECT_EQ(VD_GetPageCount(0), int(pages));
        ++job;
    }
}

TEST_F(Q415PrintTest, ASheetStillOnItsWayWhenTheWatchEndedLeavesTheMachineByItself)
{
    // The watch of a run ends at the first delivery once the video task is
    // done; a second sheet imaged late is then still in the paper path, and
    // the machine prints on until it is out.  The next page waits for that,
    // not for ever.
    startEngine();
    sim::copierPutSheetInPath();
    EXPECT_TRUE(sim::copierPrinting());
    queue(PageKind::Text, 80, 30, true, 7, 1);
    int job = 7;
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(1));
    EXPECT_EQ(sim::copierPagesWritten(), (std::vector<std::string>{out("job7-page1.pam")}));
    EXPECT_TRUE(stepUntil([] { return !sim::copierPrinting(); }, 1000));
}

TEST_F(Q415PrintTest, CancelledJobIsRetiredAsAborted)
{
    boardUp();
    q415Started = true; // the calls without the tasks: nothing prints
    queue(PageKind::Text, 16, 4, true, 11, 1);
    queue(PageKind::Text, 16, 4, true, 11, 2);
    queue(PageKind::Text, 16, 4, true, 12, 1);
    int job = -1;
    EXPECT_EQ(VD_GetCurrentJobId(0), 11);
    VD_Cancel(0, &job);
    EXPECT_EQ(job, 11);
    EXPECT_EQ(VD_GetCurrentJobId(0), 12);
    EXPECT_EQ(q415State.cleanup.count, 2);
    EXPECT_EQ(q415State.cleanup.head->outcome, 2);
    job = 11;
    VD_EndOfJob(0, &job);
    q415CleanupCycle(0);
    ASSERT_FALSE(jobLogCalls().empty());
    EXPECT_EQ(jobLogCalls().back().event, kJobLogAborted);
    EXPECT_EQ(jobLogCalls().back().job, 11);

    q415State.cancelPending = 1;
    q415State.cancelledJob = 12;
    job = -1;
    VD_Cancel(0, &job);
    EXPECT_EQ(job, 12) << "a second cancel returns the job being cancelled";
}

// The events of the job log for a job, in order, but the pages' own.
std::vector<int> endEvents(int job)
{
    std::vector<int> out;
    for (const JobLogCall& c : jobLogCalls())
        if (c.job == job && (c.event == kJobLogFinished || c.event == kJobLogAborted || c.event == kJobLogBWPages ||
                             c.event == kJobLogColorPages))
            out.push_back(c.event);
    return out;
}

// A job interpreted and waiting for the engine behind another is removed
// with all its pages, none of them begun: they are retired cancelled,
// counted as no page, and the job ends cancelled though the job ahead of
// it has not ended; a page of it sent later is refused.  The head the
// serial task sets a run up for is begun: removing its job leaves that
// sheet to print and stops the run after it.
TEST_F(Q415PrintTest, RemovingAWaitingJobRetiresItsPagesUnlessTheEngineBeganOne)
{
    boardUp();
    q415Started = true; // the calls without the tasks
    queue(PageKind::Text, 16, 4, true, 11, 1);
    queue(PageKind::Text, 16, 4, true, 11, 2);
    queue(PageKind::Text, 16, 4, true, 12, 1);
    queue(PageKind::Text, 16, 4, true, 12, 2);
    for (int job : {11, 12})
        VD_EndOfJob(0, &job);
    EXPECT_EQ(VD_RemoveJob(0, 99), -1) << "no page of it waits";
    EXPECT_EQ(VD_RemoveJob(0, 12), 0);
    EXPECT_EQ(q415State.print.count, 2);
    EXPECT_EQ(q415State.cleanup.count, 2);
    EXPECT_EQ(q415State.cancelPending, 0) << "the engine had begun nothing of it";
    EXPECT_EQ(VD_RemoveJob(0, 12), -1) << "removed once";
    q415CleanupCycle(0);
    EXPECT_EQ(endEvents(12), std::vector<int>{kJobLogAborted});
    EXPECT_TRUE(endEvents(11).empty());
    QueuedPage late;
    late.record.jobId = 12;
    late.record.pageNumber = 3;
    late.record.engine.bitsPerColor = 0;
    EXPECT_EQ(VD_PrintPageDict(0, &late.record, 0), 0) << "the job's end was logged: its number is free again";
    clearList();

    // The same while the job still sends pages: one sent after the removal
    // is refused, and the job's end, coming after its pages were logged,
    // is logged cancelled.
    queue(PageKind::Text, 16, 4, true, 13, 1);
    EXPECT_EQ(VD_RemoveJob(0, 13), 0);
    late.record.jobId = 13;
    EXPECT_EQ(VD_PrintPageDict(0, &late.record, 0), -1);
    EXPECT_EQ(q415State.print.count, 0);
    q415CleanupCycle(0);
    int job = 13;
    VD_EndOfJob(0, &job);
    EXPECT_EQ(endEvents(13), std::vector<int>{kJobLogAborted});

    // Set up for a run, the head is at the engine.
    queue(PageKind::Text, 16, 4, true, 14, 1);
    queue(PageKind::Text, 16, 4, true, 14, 2);
    EngineStatus status;
    initQ415Status(&status);
    ASSERT_NE(fillPrintParams(0, &status), nullptr);
    EXPECT_EQ(VD_RemoveJob(0, 14), 1);
    EXPECT_EQ(q415State.print.count, 1) << "its second page goes";
    EXPECT_EQ(q415State.cancelPending, 1);
    EXPECT_EQ(q415State.cancelledJob, 14);
    q415State.printing = 0;
    q415State.cancelPending = 0;
    q415State.cancelledJob = -1;
    clearList();
}

// Behind a five-page job that prints, a job whose page waits for paper no
// tray holds heads the print list, and a plain job waits behind it.  The
// engine has begun neither: removed, the later first, nothing of them
// prints, their pages go from the list and they end cancelled, while the
// five pages print and their job ends finished.
TEST_F(Q415PrintTest, JobsRemovedWhileTheyWaitForTheEnginePrintNothing)
{
    startEngine();
    for (int page = 1; page <= 5; ++page)
        queue(PageKind::Text, 40, 12, true, 20, page);
    queue(PageKind::Text, 40, 12, true, 21, 1, 1, 516, 729); // B5
    queue(PageKind::Text, 40, 12, true, 22, 1);
    for (int job : {20, 21, 22})
        VD_EndOfJob(0, &job);
    ASSERT_TRUE(printed(5));
    ASSERT_TRUE(stepUntil([] { return q415PaperWaitTray() != 0; }, 3000));
    EXPECT_EQ(VD_GetCurrentJobId(0), 21) << "the head of the list, not begun";
    EXPECT_EQ(VD_RemoveJob(0, 22), 0);
    EXPECT_EQ(VD_RemoveJob(0, 21), 0);
    EXPECT_EQ(VD_HasPagesToPrint(0), 0);
    ASSERT_TRUE(stepUntil([] { return endEvents(21) == std::vector<int>{kJobLogAborted} &&
                                      endEvents(22) == std::vector<int>{kJobLogAborted}; },
                          3000));
    ASSERT_TRUE(stepUntil([] { return !endEvents(20).empty() && endEvents(20).back() == kJobLogFinished; }, 3000));
    std::vector<std::string> files = sim::copierPagesWritten();
    ASSERT_EQ(files.size(), 5u);
    for (int page = 1; page <= 5; ++page)
        EXPECT_EQ(files[std::size_t(page - 1)], out("job20-page" + std::to_string(page) + ".pam"));
}

// A five-page job removed while the engine prints it: during its first
// sheet, as the first is done and during the second.  The number the
// removal answers is the number of its pages that still come out, however
// many sheets the engine had begun or printed without their files written
// yet (the writing is held until the removal, so none was out before it;
// held, the board goes no further than a second sheet).  The job ends
// cancelled.
// Each case on an engine of its own: with the writing held, a sheet left
// from a case before would stop the copier's electronics (its writer takes
// one finished sheet at a time) and with them the virtual clock.
class SheetsStillOutTest : public Q415PrintTest, public ::testing::WithParamInterface<long> {};

TEST_P(SheetsStillOutTest, RemovingAJobAtTheEngineTellsHowManyOfItsSheetsStillComeOut)
{
    const long separation = GetParam();
    startEngine();
    int job = 30;
    sim::copierHoldWriting(true);
    const long before = sim::copierSeparations();
    const std::size_t filesBefore = sim::copierPagesWritten().size();
    for (int page = 1; page <= 5; ++page)
        queue(PageKind::Photo, 96, 40, false, job, page);
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(stepUntil([&] { return sim::copierSeparations() >= before + separation; }, 3000));
    const int stillOut = VD_RemoveJob(0, job);
    sim::copierHoldWriting(false);
    ASSERT_TRUE(stepUntil([&] { return !endEvents(job).empty() && endEvents(job).back() == kJobLogAborted; }, 3000));
    const std::size_t out = sim::copierPagesWritten().size() - filesBefore;
    EXPECT_GE(stillOut, 1) << "the engine had begun a sheet";
    EXPECT_EQ(std::size_t(stillOut), out) << "pages that came out after the removal";
    EXPECT_EQ(VD_HasPagesToPrint(0), 0);
}

// The first separation of the first sheet and its last (the sheet out, its
// files held).  Not the second sheet under way: it may finish while the
// first one's files are held, and the copier's writer, which takes one
// finished sheet at a time, then stops its electronics and the clock.
INSTANTIATE_TEST_SUITE_P(Separations, SheetsStillOutTest, ::testing::Values(1L, 4L));

// The same job removed once the files of the sheets the board finished
// with the writing held have come out, the board standing meanwhile (the
// test task keeps the processor): the engine has gone on to a sheet while
// the page before it, out already, is not retired yet.  The sheets out are
// not ones still to come: the answer is the number of page files that come
// after it.
TEST_F(Q415PrintTest, RemovingAJobAsItsSheetsComeOutCountsOnlyTheSheetsStillToCome)
{
    startEngine();
    int job = 31;
    sim::copierHoldWriting(true);
    const long before = sim::copierSeparations();
    const std::uint64_t finishedBefore = sim::copierSheetsFinished();
    for (int page = 1; page <= 5; ++page)
        queue(PageKind::Photo, 96, 40, false, job, page);
    VD_EndOfJob(0, &job);
    ASSERT_TRUE(stepUntil([&] { return sim::copierSeparations() >= before + 4; }, 3000));
    sim::copierHoldWriting(false);
    auto pagesOut = [&] {
        int n = 0;
        for (int page = 1; page <= 5; ++page)
            n += std::ifstream(out("job31-page" + std::to_string(page) + ".pam")).good() ? 1 : 0;
        return n;
    };
    auto caughtUp = [&] {
        return pagesOut() >= 1 && std::uint64_t(pagesOut()) == sim::copierSheetsFinished() - finishedBefore;
    };
    ASSERT_TRUE(sim::copierAwaitFinishedSheetsWritten(kHangGuardTime));
    ASSERT_TRUE(caughtUp()) << "the files of the sheets finished are written while the board stands";
    const int outBefore = pagesOut();
    const int stillOut = VD_RemoveJob(0, job);
    const int outAfter = pagesOut();
    ASSERT_TRUE(stepUntil([&] { return !endEvents(job).empty() && endEvents(job).back() == kJobLogAborted; }, 3000));
    EXPECT_GE(stillOut, pagesOut() - outAfter) << "pages that came out after the removal";
    EXPECT_LE(stillOut, pagesOut() - outBefore) << "pages that came out after the removal";
    EXPECT_EQ(VD_HasPagesToPrint(0), 0);
}

TEST_F(Q415PrintTest, CancelWhilePrintingStopsTheRunOnlyForTheCurrentJob)
{
    boardUp();
    q415Started = true;
    queue(PageKind::Text, 16, 4, true, 80, 1);
    queue(PageKind::Text, 16, 4, true, 80, 2);
    queue(PageKind::Text, 16, 4, true, 81, 1);
    q415State.printing = 1;
    int job = 81;
    VD_Cancel(0, &job);
    EXPECT_EQ(job, 81);
    EXPECT_EQ(q415State.cancelPending, 0) << "a job other than the one printing is not touched";
    job = -1;
    VD_Cancel(0, &job);
    EXPECT_EQ(job, 80);
    EXPECT_EQ(q415State.cancelPending, 1);
    EXPECT_EQ(q415State.cancelledJob, 80);
    EXPECT_EQ(q415CanPrintPNode(0, q415State.print.head), -1) << "the video task stops at the impression's end";
    // The serial task then retires the job's pages as cancelled.
    q415VidCleanupPrint(0, &q415State.print, 0, q415State.cancelPending, q415State.cancelledJob);
    EXPECT_EQ(q415State.print.count, 1);
    EXPECT_EQ(q415State.print.head->jobId, 81);
    EXPECT_EQ(q415State.cleanup.count, 2);

    q415State.cancelPending = 0;
    VD_Disconnect(0, 0);
    EXPECT_EQ(q415State.disconnected, 1);
    EXPECT_EQ(q415State.cancelPending, 1) << "a running print stops";
    EXPECT_EQ(q415State.cancelledJob, -1) << "and no page is retired as cancelled";
    VD_Disconnect(0, 1);
    EXPECT_EQ(q415State.disconnected, 0);
}

TEST_F(Q415PrintTest, EngineCallsWithNothingQueued)
{
    boardUp();
    q415Started = true;
    int job = -1;
    VD_Cancel(0, &job);
    EXPECT_EQ(job, -1);
    job = 21;
    VD_EndOfJob(0, &job);
    ASSERT_EQ(jobLogCalls().size(), 1u);
    EXPECT_EQ(jobLogCalls()[0].event, kJobLogFinished);
    EXPECT_EQ(jobLogCalls()[0].job, 21);
    EXPECT_EQ(VD_GetCurrentJobId(0), -1);
    EXPECT_EQ(VD_HasPagesToPrint(0), 0);
}

// Without its FPGA configuration the board cannot be set up and the
// engine's tasks do not start.  Its pages are then refused, not kept: the
// job's record gets the error, said once for the job, ahead of its end, and
// no page of it is logged printed.  A later job of the same number is told
// again.
TEST_F(Q415PrintTest, PagesWithoutTheEnginesTasksFailTheirJob)
{
    std::filesystem::remove(host("q415/q415.rbt"));
    int r = 0;
    ASSERT_TRUE(inTask([&] { r = q415Main(0); }));
    EXPECT_EQ(r, -1);
    EXPECT_FALSE(q415Started);
    EXPECT_EQ(taskNameToId("q415Ser0"), ERROR) << "no engine task runs";

    std::vector<std::uint8_t> data(64, 0xFF);
    PageRecord page{};
    page.jobId = 21;
    page.engine.colorModel = 3;
    page.raster.buffer = data.data();
    page.raster.size = 64;
    CaptureStdout out;
    for (int n = 1; n <= 2; ++n) {
        page.pageNumber = n;
        EXPECT_EQ(VD_PrintPageDict(0, &page, 0), -1);
    }
    EXPECT_EQ(VD_HasPagesToPrint(0), 0) << "nothing is kept";
    int job = 21;
    VD_EndOfJob(0, &job);
    EXPECT_EQ(VD_PrintPageDict(0, &page, 0), -1);
    std::string console = out.text();

    const std::string said = "VD_PrintPageDict: the print engine is not running, job 21 does not print\n";
    std::size_t first = console.find(said);
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_NE(console.find(said, first + 1), std::string::npos) << "again for the later job 21";
    std::vector<std::pair<int, std::string>> events;
    for (const JobLogCall& c : jobLogCalls())
        events.emplace_back(c.event, c.text);
    EXPECT_EQ(events, (std::vector<std::pair<int, std::string>>{{kJobLogErrorText, kEngineNotRunningError},
                                                                 {kJobLogFinished, ""},
                                                                 {kJobLogErrorText, kEngineNotRunningError}}));
}

TEST_F(Q415PrintTest, PaperSizeCodesAndOffsets)
{
    struct Case {
        float w, h;
        int code, xOffset;
    };
    const Case cases[] = {{595, 842, 1, 70}, {516, 729, 9, 400}, {612, 1008, 12, 0},
                          {842, 1191, 0, 0}, {612, 792, 4, 0},   {842, 595, 1, 70}};
    boardUp();
    q415Started = true;
    int page = 0;
    for (const Case& c : cases) {
        queue(PageKind::Text, 8, 2, true, 30, ++page, 1, c.w, c.h);
        PrintNode* n = q415State.print.tail;
        EXPECT_EQ(n->sizeCode, c.code) << c.w << " x " << c.h;
        EXPECT_EQ(n->xOffset, c.xOffset) << c.w << " x " << c.h;
    }
}

TEST_F(Q415PrintTest, PagesTheVideoTaskCannotSendAreRefused)
{
    boardUp();
    q415Started = true;
    struct Case {
        int bits, packing, result;
    };
    const Case cases[] = {{0, 0, 0}, {8, 1, 0}, {1, 0, -1}, {16, 0, -1}, {0, 2, -1}};
    std::vector<std::uint8_t> data(64, 0xFF);
    for (const Case& c : cases) {
        PageRecord r{};
        r.jobId = 40;
        r.engine.colorModel = 3;
        r.engine.bitsPerColor = c.bits;
        r.engine.packing = c.packing;
        r.raster.buffer = data.data();
        r.raster.size = 64;
        int before = q415State.print.count;
        EXPECT_EQ(VD_PrintPageDict(0, &r, 0), c.result) << c.bits << " bits, layout " << c.packing;
        EXPECT_EQ(q415State.print.count - before, c.result == 0 ? 1 : 0);
    }
}

TEST_F(Q415PrintTest, SettingsByName)
{
    boardUp();
    q415Started = true;
    struct Case {
        const char* name;
        const char* value;
        int* field;
        int expected;
    };
    const Case cases[] = {
        {"trayselect", "OPTIONAL_CASS", &q415State.traySetting, 2},
        {"trayselect", "BOTTOM", &q415State.traySetting, 0},
        {"trayselect", "MANUAL_FEED", &q415State.traySetting, 3},
        {"setglossylevel", "GLOSSY", &q415State.finishSetting, 2},
        {"setglossylevel", "SHINY", &q415State.finishSetting, 0},
        {"mediatype", "TRANSPARENCY", &q415State.mediaSetting, 2},
        {"mediatype", "PLAIN", &q415State.mediaSetting, 1},
        {"setimchar", "off", &gl_imcharOff, 1},
        {"setslowprint", "on", &gl_slowPrint, 1},
    };
    for (const Case& c : cases) {
        VD_PrinterSetExternalVar(0, c.name, c.value);
        EXPECT_EQ(*c.field, c.expected) << c.name << " " << c.value;
    }
    queue(PageKind::Text, 8, 2, true, 50, 1);
    EXPECT_EQ(q415State.print.tail->tray, 3);
    EXPECT_EQ(q415State.print.tail->manualFeed, 1) << "the manual feeder's tray asks for manual feed";
}

TEST_F(Q415PrintTest, BlackAndWhiteCopiesWaitUntilFiveOrTheJobsEnd)
{
    boardUp();
    q415Started = true;
    queue(PageKind::Text, 8, 2, true, 60, 1, 4);
    EXPECT_FALSE(stuffToPrint(0, 1)) << "four copies of a job still running wait";
    EXPECT_TRUE(stuffToPrint(0, 0)) << "without rip-ahead they go";
    queue(PageKind::Text, 8, 2, true, 60, 2, 1);
    EXPECT_TRUE(stuffToPrint(0, 1)) << "the fifth copy starts the run";

    clearList();
    queue(PageKind::Text, 8, 2, true, 61, 1, 2);
    EXPECT_FALSE(stuffToPrint(0, 1));
    int job = 61;
    VD_EndOfJob(0, &job);
    EXPECT_TRUE(stuffToPrint(0, 1)) << "the job's end";

    clearList();
    queue(PageKind::Text, 8, 2, true, 62, 1, 1);
    queue(PageKind::Text, 8, 2, true, 63, 1, 1);
    EXPECT_TRUE(stuffToPrint(0, 1)) << "another job's page";

    clearList();
    queue(PageKind::Text, 8, 2, true, 64, 1, 1);
    queue(PageKind::Photo, 8, 2, false, 64, 2, 1);
    EXPECT_TRUE(stuffToPrint(0, 1)) << "a colour page";
}

TEST_F(Q415PrintTest, PaperBinChoice)
{
    boardUp();
    struct Case {
        const char* what;
        int setting, cass2, empty1, size1, size2;
        int result, tray, status;
    };
    // The page is A4 (code 1).
    const Case cases[] = {
        {"auto, cassette 1", 0, 1, 0, 1, 4, 1, 1, kStReady},
        {"auto, cassette 2", 0, 1, 0, 4, 1, 1, 2, kStReady},
        {"auto, none", 0, 1, 0, 4, 4, 0, 0, kStPaperOut},
        {"tray 2 without cassette 2, cassette 1 holds it", 2, 0, 0, 1, 1, 1, 1, kStReady},
        {"tray 2 without cassette 2, size elsewhere", 2, 0, 0, 4, 1, 0, 1, kStPaperOut},
        {"tray 1 empty", 1, 1, 1, 1, 1, 0, 1, kStPaperOut},
    };
    for (const Case& c : cases) {
        EngineStatus st;
        initQ415Status(&st);
        st.w[9] = c.cass2;
        st.w[2] = c.empty1;
        st.w[3] = c.cass2 ? 0 : 1;
        st.w[6] = c.size1;
        st.w[7] = c.cass2 ? c.size2 : 0;
        q415State.curTray = c.setting;
        q415State.curManualFeed = 0;
        EXPECT_EQ(get_paper_bin(0, 1, &st), c.result) << c.what;
        EXPECT_EQ(q415State.curTray, c.tray) << c.what;
        EXPECT_EQ(st.w[0], c.status) << c.what;
    }
}

TEST_F(Q415PrintTest, LanguageCopiesTheLanguagesPpdOntoTheDevicePpd)
{
    boardUp();
    q415Started = true;
    struct Strings {
        ~Strings() { sysLCDStrs[252] = nullptr; }
    } strings;
    sysLCDStrs[252] = "/scsi0/q415/french.ppd";
    put("q415/french.ppd", "*PPD-Adobe: \"4.3\"\n*LanguageVersion: French\n");
    EXPECT_EQ(VD_Language(0), 0);
    EXPECT_EQ(get("q415/q415.ppd"), get("q415/french.ppd"));
    ASSERT_EQ(dictWrite(dictSystemName(), "PPD_FILE", "/scsi0/device.ppd"), 0);
    EXPECT_EQ(VD_Language(0), 0);
    EXPECT_EQ(get("device.ppd"), get("q415/french.ppd"));
}

TEST_F(Q415PrintTest, PerformanceLogLines)
{
    PrintNode n;
    n.jobId = 4;
    n.pageNumber = 2;
    std::strcpy(n.document, "report");
    n.length1 = 4096;
    n.timing[0] = 10;
    n.timing[1] = 20;
    n.timing[2] = 30;
    n.queuedTick = 40;
    n.printStartTick = 50;
    n.doneTick = 60;
    ASSERT_EQ(perfLogPage(&n), 0);
    n.pageNumber = 3;
    ASSERT_EQ(perfLogPage(&n), 0);
    EXPECT_EQ(get("performance"), "4\t2\treport\t4096\t10\t20\t30\t40\t50\t60\n"
                                  "4\t3\treport\t4096\t10\t20\t30\t40\t50\t60\n");
}

TEST_F(Q415PrintTest, ErrorLogRingOfThreeHundred)
{
    for (int i = 1; i <= 301; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "error %d", i);
        q415LogCopierError(0, text);
    }
    EXPECT_EQ(q415NumErrorRecords(), 300);
    char text[80];
    std::int32_t time = 0, count = 0;
    ASSERT_EQ(q415GetErrorRecord(0, text, &time, &count), 0);
    EXPECT_STREQ(text, "error 301");
    ASSERT_EQ(q415GetErrorRecord(299, text, &time, &count), 0);
    EXPECT_STREQ(text, "error 2");
    EXPECT_EQ(q415GetErrorRecord(300, text, &time, &count), -1);
    std::string log = get("q415/error.log");
    ASSERT_EQ(log.size(), 301u * 80);
    EXPECT_EQ(log.substr(88, 9), "error 301") << "the 301st record overwrote slot 1";
    EXPECT_EQ(log.substr(0, 8), std::string("\0\0\x01\x2c\0\0\0\x01", 8));

    q415LogCopierError(0, "error 301");
    EXPECT_EQ(q415GetErrorRecord(0, text, &time, &count), 0);
    q415LogCopierError(0, "");
    q415LogCopierError(0, "error 301");
    ASSERT_EQ(q415GetErrorRecord(0, text, &time, &count), 0);
    ASSERT_EQ(q415GetErrorRecord(1, text, &time, &count), 0);
    EXPECT_STREQ(text, "error 301") << "forgotten, the same text is logged again";
}

TEST_F(Q415PrintTest, DamagedErrorLogHeaderStartsTheLogAfresh)
{
    // Header words from the disk that point outside the ring.
    put("q415/error.log", std::string("\x7f\xff\xff\xff\x00\x10\x00\x00", 8) + std::string(72, '\0'));
    EXPECT_EQ(q415NumErrorRecords(), 0);
    q415LogCopierError(0, "jam");
    EXPECT_EQ(q415NumErrorRecords(), 1);
    char text[80];
    ASSERT_EQ(q415GetErrorRecord(0, text, nullptr, nullptr), 0);
    EXPECT_STREQ(text, "jam");
    EXPECT_EQ(get("q415/error.log").size(), 160u);
}

} // namespace
} // namespace q415PrintTest
