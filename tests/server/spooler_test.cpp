// The spooler: queued jobs through the real job pump onto the disk as
// queue-manager jobs, resource documents into the library, a full disk and
// the number of spoolers at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/service/fileStream.h"
#include "panel/lcdLib.h"
#include "host/service/files.h"
#include "host/service/strRes.h"
#include "host/system/sysStat.h"
#include "host/system/system.h"
#include "server/despooler.h"
#include "server/netmisc.h"
#include "server/spooler.h"
#include "pumpScript.h"
#include "spoolDisk.h"

namespace spoolerTest {
namespace {

std::string subFileText(int job, int subFile)
{
    FileStream* f = PQMOpenSubFile(job, subFile);
    if (!f)
        return "<none>";
    std::string text;
    char buffer[512];
    std::size_t n;
    while ((n = f->read(buffer, 1, sizeof buffer)) > 0)
        text.append(buffer, n);
    FileStream::close(f);
    return text;
}

class SpoolerTest : public SpoolDiskTest {
protected:
    void SetUp() override
    {
        SpoolDiskTest::SetUp();
        taskPrioritySet(0, 150); // the spooler (100) works whenever the test waits
        netmiscSetLending(ConsumerSpooler, {spoolerGetResource, spoolerFreeResource});
        back_ = msgQCreate(50, kTaskMsgLength, MSG_Q_FIFO);
    }
    void TearDown() override
    {
        netmiscSetLending(ConsumerSpooler, {});
        spoolerReset();
        despoolerReset();
        SpoolDiskTest::TearDown();
    }
    // How often the despooler was woken since the last call.
    int wakeUps()
    {
        int n = 0;
        while (semTake(dqJobSemaphore(), NO_WAIT) == OK)
            ++n;
        return n;
    }
    int spool(std::vector<ScriptRead> script, int queue, const JobPumpProtocol& protocol = pumpTcp(true))
    {
        int result = ScriptedJob().run(std::move(script), queue, back_, protocol);
        drainUntil([] { return taskNameToId("spool0") == ERROR && taskNameToId("spool1") == ERROR; });
        return result;
    }

    // The panel's texts and red LED while the job spools into queue 1, whose
    // folder is gone; it comes back once the panel was told when comesBack.
    std::vector<std::string> panelWhileSpooling(bool comesBack, std::vector<ScriptRead> job)
    {
        sysStatusMsgQ = msgQCreate(kSysStatusQueueDepth, sizeof(SysStatusMsg), MSG_Q_FIFO);
        systemInstallPanelCalls();
        lcdLibReset();
        sysLCDStrs[81] = "Disk problem"; // the panel's text for the wait
        std::filesystem::remove_all(host("spool/lpq1"));
        std::vector<std::string> shown;
        volatile bool stop = false;
        // It reads what came once more after the stop: the last texts may
        // come at the tick the job ends.
        taskSpawn("watcher", 80, 0, 0, [&] {
            for (bool last = false; !last; taskDelay(1)) {
                last = stop;
                SysStatusMsg m;
                while (msgQReceive(sysStatusMsgQ, &m, sizeof m, NO_WAIT) != ERROR) {
                    if (m.type == kSysStatPrinterError)
                        shown.push_back(m.text);
                    else if (m.type == kSysStatRedLED)
                        shown.push_back(m.arg ? "red on" : "red off");
                    if (comesBack)
                        std::filesystem::create_directories(host("spool/lpq1"));
                }
            }
        });
        EXPECT_EQ(spool(std::move(job), 1), 0);
        stop = true;
        drainUntil([] { return taskNameToId("watcher") == ERROR; });
        msgQDelete(sysStatusMsgQ);
        sysStatusMsgQ = 0;
        sysLCDStrs[81] = nullptr;
        return shown;
    }

    MsgQId back_ = 0;
};

TEST_F(SpoolerTest, TwoPrintDocumentsBecomeSubFilesOfOneQueuedJob)
{
    const std::string first = "%!PS-Adobe-3.0\n%%Title: report\n%%For: ann\n%%EndComments\nfirst page\n";
    const std::string big(6000, 'x'); // more than one block
    EXPECT_EQ(spool({{first, false}, {big, true}, {"%!PS\nsecond\n", true}}, 1), 0);
    std::vector<int> jobs = queueJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    PQMJobInfo info;
    ASSERT_EQ(PQMGetJobInfo(jobs[0], &info), 0);
    EXPECT_EQ(info.subFiles, 2);
    EXPECT_STREQ(info.job, "report");
    EXPECT_STREQ(info.user, "ann");
    EXPECT_EQ(subFileText(jobs[0], 0), first + big);
    EXPECT_EQ(subFileText(jobs[0], 1), "%!PS\nsecond\n");
    EXPECT_EQ(wakeUps(), 1) << "a print queue wakes the despooler once per job";
    // Each submitted sub-file and the job's end answer on the back channel.
    EXPECT_EQ(backChannelTexts(back_), (std::vector<std::string>{"<end>", "<end>", "<end>"}));

    // A hold queue keeps its job without waking anybody.
    EXPECT_EQ(spool({{"%!PS\nheld\n", true}}, 2), 0);
    ASSERT_EQ(queueJobs(2).size(), 1u);
    EXPECT_EQ(subFileText(queueJobs(2)[0], 0), "%!PS\nheld\n");
    EXPECT_EQ(wakeUps(), 0);
}

// A client on a connection with a back channel is told of each document
// taken by the end mark its spooler sends when the document's sub-file is
// submitted; the job goes to its queue only at the job's end.  The disk as
// a crash right after the first answer leaves it: the next start puts the
// job in its queue with the documents answered (not the one on its way).
TEST_F(SpoolerTest, AJobIsKeptOnTheDiskBeforeItsClientIsToldADocumentWasTaken)
{
    const std::string atAnswer = host("") + "../spoolAtAnswer";
    const struct {
        const char* what;
        std::vector<ScriptRead> job;
    } cases[] = {
        {"one document", {{"%!PS\nheld\n", true}}},
        {"the first of two", {{"%!PS\nfirst\n", true}, {"%!PS\nsec", false}, {"ond\n", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(atAnswer);
        // More urgent than the spooler: it looks at the disk the moment the
        // first answer is sent, before the spooler goes on.
        taskSpawn("crash", 80, 0, 0, [&] {
            TaskMsg m;
            if (msgQReceive(back_, &m, sizeof m, WAIT_FOREVER) != ERROR)
                std::filesystem::copy(host("spool"), atAnswer, std::filesystem::copy_options::recursive);
        });
        EXPECT_EQ(spool(c.job, 2), 0);
        drainUntil([] { return taskNameToId("crash") == ERROR; });
        backChannelTexts(back_);
        ASSERT_TRUE(std::filesystem::exists(atAnswer)) << "no answer came";

        // The controller starts again on the disk as it was then.
        PQMReset();
        std::filesystem::remove_all(host("spool"));
        std::filesystem::copy(atAnswer, host("spool"), std::filesystem::copy_options::recursive);
        ASSERT_EQ(PQMInitialize(), 0);
        std::vector<int> jobs = queueJobs(2);
        ASSERT_EQ(jobs.size(), 1u) << "the job its client was told of is lost";
        PQMJobInfo info;
        ASSERT_EQ(PQMGetJobInfo(jobs[0], &info), 0);
        EXPECT_EQ(info.subFiles, 1);
        EXPECT_EQ(subFileText(jobs[0], 0), c.job[0].bytes);
        ASSERT_EQ(PQMDestroyJob(jobs[0]), 0);
        std::vector<std::string> left;
        for (auto& e : std::filesystem::directory_iterator(host("spool/lpq2")))
            left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
    std::filesystem::remove_all(atAnswer);
}

TEST_F(SpoolerTest, AJobOfManyPiecesIsSpooledWithTheClockStill)
{
    // Many times the spooler's buffers: once the spooler has started (its
    // start-up handshake takes two ticks after the first block chose it),
    // each piece is read the moment the spooler has returned a buffer, and
    // the job is on the disk at that same tick.  (Under the kernel's seeded
    // schedule a disk's end may come after a tick, as the board's disk
    // takes its time: the ticks then tell nothing of waits on the clock.)
    std::string body = "%!PS-Adobe-3.0\n%%EndComments\n";
    for (int i = 0; i < 200; ++i)
        body += std::string(kPumpBlockSize - 1, char('a' + i % 26)) + "\n";
    ScriptedJob job;
    EXPECT_EQ(job.run({{body, true}}, 1, back_), 0);
    drainUntil([] { return taskNameToId("spool0") == ERROR; });
    ASSERT_GT(job.readTicks.size(), 200u);
    const std::uint32_t started = job.readTicks[1];
    if (kernelScheduleSeed() == 0) {
        EXPECT_EQ(job.readTicks.back() - started, 0u) << "the pump waited on the clock";
        EXPECT_EQ(tickGet() - started, 0u) << "the spooler waited on the clock";
    }
    std::vector<int> jobs = queueJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(subFileText(jobs[0], 0) == body) << "the sub-file holds the job's bytes";
    EXPECT_EQ(wakeUps(), 1);
}

// A job whose sender's connection ends in the middle of a document (no end
// mark came) ends there: the document keeps what came and the job is
// queued, the spooler's task ends, and the next job spools.  So does an
// end of job in any other state of the spooler, sent to it here directly.
TEST_F(SpoolerTest, AnEndOfJobInAnyStateEndsThatJobWithWhatCame)
{
    EXPECT_EQ(spool({{"%!PS\ncut short\n", false}}, 1), 0);
    std::vector<int> jobs = queueJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(subFileText(jobs[0], 0), "%!PS\ncut short\n");
    EXPECT_EQ(wakeUps(), 1);
    EXPECT_TRUE(fatals().empty());
    backChannelTexts(back_);

    struct Case {
        const char* what;
        bool newJob;
        const char* data;   // a block of the document, if any
        bool endMark;       // the document's empty ReadData
        bool queued;
    } cases[] = {
        {"in a document", true, "%!PS\nin a document\n", false, true},
        {"after the document's end mark", true, "%!PS\nafter its end\n", true, true},
        {"before any document", true, nullptr, false, false},
        {"before the job began", false, nullptr, false, false},
    };
    MsgQId notify = msgQCreate(5, kTaskMsgLength, MSG_Q_FIFO);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::size_t before = queueJobs(1).size();
        volatile bool got = false;
        MsgQId queue = 0;
        BufferPool* pool = nullptr;
        taskSpawn("getter", 90, VX_FP_TASK, 0, [&] {
            EXPECT_EQ(spoolerGetResource(&queue, &pool), 0);
            got = true;
        });
        drainUntil([&] { return bool(got); });
        ASSERT_NE(queue, 0);
        if (c.newJob)
            S_TaskMsgNewJob(queue, notify, 0, jobWord(JobTcpIp, 1));
        if (c.data) {
            char* buffer = S_WaitBuffer(pool, 0);
            ASSERT_NE(buffer, nullptr);
            int n = int(std::strlen(c.data));
            std::memcpy(buffer, c.data, std::size_t(n));
            S_SetBufferFull(pool, buffer);
            S_TaskMsgReadData(queue, buffer, n);
        }
        if (c.endMark)
            S_TaskMsgReadData(queue, nullptr, 0);
        S_TaskMsgEndOfJob(queue, notify);
        bool ended = false;
        drainUntil([&] {
            TaskMsg m;
            while (msgQReceive(notify, &m, sizeof m, NO_WAIT) != ERROR)
                ended = ended || m.type == NotifyEndOfJob;
            return ended;
        });
        EXPECT_TRUE(ended) << "the sender is told the job ended";
        EXPECT_TRUE(fatals().empty());
        spoolerFreeResource();
        jobs = queueJobs(1);
        ASSERT_EQ(jobs.size(), before + (c.queued ? 1 : 0));
        if (c.queued) {
            EXPECT_EQ(subFileText(jobs.back(), 0), c.data);
        }
        wakeUps();
    }
    msgQDelete(notify);

    EXPECT_EQ(spool({{"%!PS\nnext\n", true}}, 1), 0);
    jobs = queueJobs(1);
    ASSERT_EQ(jobs.size(), 4u);
    EXPECT_EQ(subFileText(jobs.back(), 0), "%!PS\nnext\n");
    EXPECT_EQ(wakeUps(), 1);
}

TEST_F(SpoolerTest, ResourceDocumentsGoToTheLibraryAndAreRememberedForTheJob)
{
    const std::string resource = "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset Helpers 1.0 0\n"
                                 "/helper { } def\n%%EndResource\n";
    // A job of nothing but a resource: the library keeps it, no job is left.
    EXPECT_EQ(spool({{resource, true}}, 1), 0);
    EXPECT_EQ(get("spool/pslib/lib00000.ps"), resource);
    EXPECT_TRUE(queueJobs(1).empty());
    EXPECT_EQ(wakeUps(), 0);
    int records = 0;
    PQMForAllJobs([](PQMJobInfo*, void* n, int) { return ++*static_cast<int*>(n), 0; }, &records);
    EXPECT_EQ(records, 0) << "a job without print documents leaves no record";

    // A resource, then a print document: the job leads back to its resource.
    const std::string other = "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset Other 1.0 0\n"
                              "/other { } def\n%%EndResource\n";
    EXPECT_EQ(spool({{other, true}, {"%!PS\nbody\n", true}}, 1), 0);
    std::vector<int> jobs = queueJobs(1);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(subFileText(jobs[0], 0), "%!PS\nbody\n");
    char path[kResPathSize];
    int cursor = 0;
    ASSERT_EQ(GetNextResourceFile(jobs[0], path, &cursor), 1);
    EXPECT_STREQ(path, "/scsi0/spool/pslib/lib00001.ps");
    EXPECT_EQ(get("spool/pslib/lib00001.ps"), other);
    EXPECT_EQ(GetNextResourceFile(jobs[0], path, &cursor), 0);
}

// The library files a job is sent before its documents, as the despooler
// asks for them.
std::vector<std::string> jobLibraryFiles(int job)
{
    std::vector<std::string> files;
    char path[kResPathSize];
    int cursor = 0;
    while (GetNextResourceFile(job, path, &cursor) == 1 && files.size() < 20)
        files.push_back(path);
    return files;
}

const std::string kLibFont = "%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font LibT3F\n"
                             "8 dict begin /FontType 3 def currentdict end /LibT3F exch definefont pop\n"
                             "%%EndResource\n";
const std::string kLibProcSet = "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset LibProcF 1 0\n"
                                "/LibProcF 1 dict /ProcSet defineresource pop\n%%EndResource\n";

// The files of the library's folder, by name.
std::vector<std::string> libraryFolder(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A font and a procedure set that resource jobs stored, over any intake, are
// sent before a later job that names them, by its "%%IncludeResource:"
// lines, their DSC 2 forms, or the queries it holds; a name the library
// lacks, or one named twice, adds nothing.  The index outlives a restart.
TEST_F(SpoolerTest, ALaterJobThatNamesLibraryResourcesIsSentThemWhateverTheIntake)
{
    const std::string font = "/scsi0/spool/pslib/lib00000.ps", procSet = "/scsi0/spool/pslib/lib00001.ps";
    const struct {
        std::string document;
        std::vector<std::string> sent;
    } jobs[] = {
        {"%!PS-Adobe-3.0\n%%DocumentNeededResources: font LibT3F\n%%EndComments\n%%BeginSetup\n"
         "%%IncludeResource: font LibT3F\n%%IncludeResource: procset LibProcF 1 0\n"
         "%%IncludeResource: font NotInTheLibrary\n%%IncludeResource: font LibT3F\n%%EndSetup\n"
         "/LibT3F findfont 12 scalefont setfont\n",
         {font, procSet}},
        {"%!PS-Adobe-2.0\r%%IncludeProcSet: LibProcF 1 0\r%%IncludeFont: LibT3F\rshowpage\r", {procSet, font}},
        {"%!PS-Adobe-3.0\n%%?BeginResourceQuery: procset LibProcF 1 0\n/ProcSet resourcestatus\n"
         "%%?EndResourceQuery: 0\n",
         {procSet}},
        {"%!PS-Adobe-3.0\n%%?BeginFontQuery: Courier LibT3F\n%%?EndFontQuery: *\n", {font}},
        {"%!PS-Adobe-3.0\n%%IncludeResource: procset LibProcF 2 0\n% %%IncludeResource: font LibT3F\n", {}},
        {"%!PS\n/LibT3F findfont\n", {}},
    };
    // The SPX job here has no back channel: ending one is its listener's.
    const struct {
        const char* name;
        JobPumpProtocol protocol;
    } intakes[] = {{"framed", pumpTcp(true)},
                   {"lpr", pumpTcp(false)},
                   {"SPX", pumpSpx()},
                   {"PAP", pumpAppleTalk()},
                   {"NetWare queue", pumpNetWareQueue()}};
    for (const auto& intake : intakes) {
        SCOPED_TRACE(intake.name);
        std::filesystem::remove_all(host("spool/pslib"));
        std::filesystem::create_directories(host("spool/pslib"));
        const bool withBackChannel = !intake.protocol.endsBackChannel;
        auto spool = [&](std::vector<ScriptRead> script, int queue, const JobPumpProtocol& protocol) {
            int result = ScriptedJob().run(std::move(script), queue, withBackChannel ? back_ : 0, protocol);
            drainUntil([] { return taskNameToId("spool0") == ERROR; });
            backChannelTexts(back_); // the ends of documents told, not looked at here
            return result;
        };
        EXPECT_EQ(spool({{kLibFont, true}}, 1, intake.protocol), 0);
        EXPECT_EQ(spool({{kLibProcSet, true}}, 1, intake.protocol), 0);
        EXPECT_EQ(get("spool/pslib/lib00000.ps"), kLibFont);
        EXPECT_EQ(get("spool/pslib/lib00001.ps"), kLibProcSet);
        for (const auto& j : jobs) {
            // Cut in the middle of a naming line, as a connection may bring it.
            const std::size_t cut = j.document.size() / 2;
            EXPECT_EQ(spool({{j.document.substr(0, cut), false}, {j.document.substr(cut), true}}, 1, intake.protocol),
                          0);
            ASSERT_FALSE(queueJobs(1).empty());
            EXPECT_EQ(jobLibraryFiles(queueJobs(1).back()), j.sent) << j.document;
        }
    }
    wakeUps();

    // After a restart, from the index on the disk.
    RESLibraryReset();
    EXPECT_EQ(spool({{jobs[0].document, true}}, 1), 0);
    EXPECT_EQ(jobLibraryFiles(queueJobs(1).back()), jobs[0].sent);
    wakeUps();
}

// A job's list holds sixteen resources; what it names beyond them is left
// out, the first sixteen are sent.
TEST_F(SpoolerTest, AJobNamingMoreLibraryResourcesThanItsListHoldsGetsTheFirstOnes)
{
    std::string document = "%!PS-Adobe-3.0\n";
    std::vector<std::string> sent;
    for (int i = 0; i < kJobResources + 4; ++i) {
        const std::string name = "Set" + std::to_string(i);
        EXPECT_EQ(spool({{"%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset " + name + " 1 0\n%%EndResource\n",
                          true}},
                        1),
                  0);
        document += "%%IncludeResource: procset " + name + " 1 0\n";
        char path[kResPathSize];
        if (i < kJobResources)
            sent.push_back(ResourceFilePath("/scsi0/spool/pslib", i, path));
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(spool({{document + document, true}}, 1), 0);
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("Too many resources"), std::string::npos) << console;
    ASSERT_EQ(queueJobs(1).size(), 1u);
    EXPECT_EQ(jobLibraryFiles(queueJobs(1)[0]), sent);
    wakeUps();
}

// An ExitServer job to a spool queue: a body with a resource section is
// indexed and sent like a resource job's; one without is not kept, and the
// console says so.  The library holds no file its index does not name.
TEST_F(SpoolerTest, AnExitServerBodyIsKeptOnlyWithAResourceSection)
{
    const std::string exit = "%!PS-Adobe-3.0 ExitServer\n%%BeginExitServer: 0\nserverdict begin 0 exitserver\n"
                             "%%EndExitServer\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(spool({{exit + "/persistent 1 def\n", true}}, 1), 0);
    EXPECT_EQ(spool({{"%!PS-Adobe-3.0 Resource-Font\n8 dict begin end\n", true}}, 1), 0);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(libraryFolder(host("spool/pslib")), std::vector<std::string>{}) << console;
    EXPECT_NE(console.find("not kept"), std::string::npos) << console;

    const std::string body = "%%BeginResource: procset ExitProc 1 0\n/ExitProc 1 dict /ProcSet defineresource pop\n"
                             "%%EndResource\n";
    EXPECT_EQ(spool({{exit + body, true}}, 1), 0);
    EXPECT_EQ(get("spool/pslib/lib00000.ps"), "%!PS-Adobe-3.0 ExitServer\n\n" + body);
    EXPECT_EQ(libraryFolder(host("spool/pslib")), (std::vector<std::string>{"lib00000.ps", "pslib.map"}));
    EXPECT_EQ(spool({{"%!PS-Adobe-3.0\n%%IncludeResource: procset ExitProc 1 0\n", true}}, 1), 0);
    ASSERT_EQ(queueJobs(1).size(), 1u);
    EXPECT_EQ(jobLibraryFiles(queueJobs(1)[0]), std::vector<std::string>{"/scsi0/spool/pslib/lib00000.ps"});
    wakeUps();
}

// Resource names a job chose (a path, "..", a name as long as a line, one
// in parentheses) name library entries only: the files stay the library's
// own, and a job that names them is sent those and no other file.
TEST_F(SpoolerTest, HostileResourceNamesStayInsideTheLibrary)
{
    const std::vector<std::string> names = {"../../initdict", "/scsi0/spool/passwd", "..", "a/../../b",
                                            std::string(200, 'N'), "(Paren Name)"};
    std::string document = "%!PS-Adobe-3.0\n";
    for (const std::string& name : names) {
        EXPECT_EQ(spool({{"%!PS-Adobe-3.0 Resource-Font\n%%BeginResource: font " + name + "\n%%EndResource\n", true}}, 1),
                  0);
        document += "%%IncludeResource: font " + name + "\n";
    }
    EXPECT_EQ(spool({{document, true}}, 1), 0);
    ASSERT_EQ(queueJobs(1).size(), 1u);
    std::vector<std::string> files = jobLibraryFiles(queueJobs(1)[0]);
    EXPECT_EQ(files.size(), names.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        char path[kResPathSize];
        EXPECT_EQ(files[i], ResourceFilePath("/scsi0/spool/pslib", long(i), path));
    }
    EXPECT_EQ(get("initdict").find("LibT3F"), std::string::npos);
    EXPECT_EQ(get("spool/passwd"), "ann: secret123: 5 : 1 :\n");
    wakeUps();
}

TEST_F(SpoolerTest, OneSpoolerAtATimeWithoutTheSetting)
{
    // The gets run on a task of their own: a new spooler waits two ticks
    // before it answers, and the test steps the clock meanwhile.
    struct Get {
        int result = 99;
        MsgQId queue = 0;
        BufferPool* pool = nullptr;
    };
    auto get = [](Get* g) {
        volatile bool done = false;
        taskSpawn("getter", 90, VX_FP_TASK, 0, [g, &done] {
            g->result = spoolerGetResource(&g->queue, &g->pool);
            done = true;
        });
        drainUntil([&] { return bool(done); });
    };
    Get first, second, third;
    get(&first);
    ASSERT_EQ(first.result, 0);
    get(&second);
    EXPECT_EQ(second.result, -1) << "busy until the first job's free";
    // The first job is cancelled before it began: its task ends.
    MsgQId notify = msgQCreate(5, kTaskMsgLength, MSG_Q_FIFO);
    S_TaskMsgCancel(first.queue, notify);
    drainUntil([] { return taskNameToId("spool0") == ERROR; });
    TaskMsg m;
    ASSERT_NE(msgQReceive(notify, &m, sizeof m, NO_WAIT), ERROR);
    EXPECT_EQ(m.type, NotifyCancel);
    spoolerFreeResource();
    get(&third);
    ASSERT_EQ(third.result, 0);
    EXPECT_NE(taskNameToId("spool1"), ERROR) << "spooler tasks are numbered on";
    S_TaskMsgCancel(third.queue, notify);
    drainUntil([] { return taskNameToId("spool1") == ERROR; });
    spoolerFreeResource();
    msgQDelete(notify);
}

TEST_F(SpoolerTest, ASubFileThatCannotBeOpenedIsTriedAgainWithThePanelTold)
{
    std::vector<std::string> shown = panelWhileSpooling(true, {{"%!PS\nlate\n", true}});
    EXPECT_EQ(shown, (std::vector<std::string>{"Disk problem", "red on", "idle", "red off"}));
    ASSERT_EQ(queueJobs(1).size(), 1u);
    EXPECT_EQ(subFileText(queueJobs(1)[0], 0), "%!PS\nlate\n");

    // A folder that never comes back: ten tries, then the job is cancelled.
    shown = panelWhileSpooling(false, {{"%!PS\nlost\n", true}});
    EXPECT_EQ(shown, (std::vector<std::string>{"Disk problem", "red on", "red off"}));
    EXPECT_EQ(queueJobs(1).size(), 1u) << "only the first job";
    EXPECT_TRUE(fatals().empty());
}

class TwoSpoolersTest : public SpoolerTest {
protected:
    std::string dictionary() override { return std::string(kSpoolDictionary) + "NUM_SPOOLERS=2\n"; }
};

TEST_F(TwoSpoolersTest, TwoJobsSpoolAtOnceAndAThirdWaits)
{
    std::vector<int> results;
    std::vector<MsgQId> queues;
    for (int i = 0; i < 3; ++i) {
        volatile bool done = false;
        MsgQId q = 0;
        BufferPool* pool = nullptr;
        int result = 99;
        taskSpawn("getter", 90, VX_FP_TASK, 0, [&] {
            result = spoolerGetResource(&q, &pool);
            done = true;
        });
        drainUntil([&] { return bool(done); });
        results.push_back(result);
        if (result == 0)
            queues.push_back(q);
    }
    EXPECT_EQ(results, (std::vector<int>{0, 0, -1}));
    MsgQId notify = msgQCreate(5, kTaskMsgLength, MSG_Q_FIFO);
    for (MsgQId q : queues)
        S_TaskMsgCancel(q, notify);
    drainUntil([] { return taskNameToId("spool0") == ERROR && taskNameToId("spool1") == ERROR; });
    spoolerFreeResource();
    spoolerFreeResource();
    msgQDelete(notify);
}

// A job whose data stream in does not take the room promised to the jobs
// already taken whole (their spool copies): it waits for room beside it,
// and is cancelled when none comes; once the promise is kept it spools.
TEST_F(SpoolerTest, AStreamedJobLeavesTheRoomPromisedToJobsTaken)
{
    long totalKB = 0, freeKB = 0;
    ASSERT_EQ(S_DiskSize(&totalKB, &freeKB), 0);
    const long long promised = (freeKB - 10 * 1024) * 1024ll;
    S_DiskPromise(promised);
    testing::internal::CaptureStdout();
    EXPECT_EQ(spool({{"%!PS\nstreamed\n", true}}, 2), 0);
    std::fflush(stdout);
    std::string console = testing::internal::GetCapturedStdout();
    S_DiskPromise(-promised);
    EXPECT_NE(console.find("SPLITTER: no room on the disk: the job is cancelled\n"), std::string::npos) << console;
    EXPECT_TRUE(queueJobs(2).empty());
    backChannelTexts(back_);

    EXPECT_EQ(spool({{"%!PS\nstreamed\n", true}}, 2), 0);
    ASSERT_EQ(queueJobs(2).size(), 1u);
    EXPECT_EQ(subFileText(queueJobs(2)[0], 0), "%!PS\nstreamed\n");
    EXPECT_TRUE(fatals().empty());
}

// A disk below the spooler's minimum free space (20 MB).
class FullDiskSpoolerTest : public SpoolerTest {
protected:
    std::uint64_t capacity() const override { return 8ull << 20; }
};

TEST_F(FullDiskSpoolerTest, AFullDiskCancelsAndDestroysTheJob)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(spool({{"%!PS\nnever stored\n", true}}, 1), 0);
    std::fflush(stdout);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("SPLITTER: no room on the disk: the job is cancelled\n"), std::string::npos) << console;
    EXPECT_TRUE(queueJobs(1).empty());
    int records = 0;
    PQMForAllJobs([](PQMJobInfo*, void* n, int) { return ++*static_cast<int*>(n), 0; }, &records);
    EXPECT_EQ(records, 0) << "the half-written job was destroyed";
    EXPECT_EQ(wakeUps(), 0);
    EXPECT_TRUE(fatals().empty());
}

// A job taken whole before its client was answered (an LPD job: its data
// are on the disk, and the room for its spool copy was set aside then) is
// spooled at once however little room the disk has beside it; one whose
// copy cannot be written after all is cancelled, and says so.
TEST_F(FullDiskSpoolerTest, AJobHeldOnTheDiskIsSpooledWithoutWaitingForRoom)
{
    const std::string big(300u << 10, 'b');
    struct Case {
        const char* what;
        std::size_t fillerBytes; // taken off the disk first
        std::string document;
        const char* console;     // what the console says, if anything
    } cases[] = {
        {"room for its copy", 0, "%!PS\nheld on the disk\n", nullptr},
        {"no room for its copy", (8u << 20) - (100u << 10), "%!PS\n" + big,
         "SPLITTER: cannot write the spool: the job is cancelled\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fillerBytes)
            putThroughDisk("filler", std::string(c.fillerBytes, 'f'));
        testing::internal::CaptureStdout();
        const std::uint32_t started = tickGet();
        EXPECT_EQ(spool({{c.document, true}}, 2, pumpTcp(false)), 0);
        const std::uint32_t took = tickGet() - started;
        std::fflush(stdout);
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console.find("no room on the disk"), std::string::npos) << console;
        EXPECT_LT(took, std::uint32_t(6 * sysClkRateGet())) << "the spooler waited for room";
        if (c.console) {
            EXPECT_NE(console.find(c.console), std::string::npos) << console;
            EXPECT_EQ(queueJobs(2).size(), 1u) << "the job before it alone";
            int records = 0;
            PQMForAllJobs([](PQMJobInfo*, void* n, int) { return ++*static_cast<int*>(n), 0; }, &records);
            EXPECT_EQ(records, 1) << "the cancelled job was destroyed, the first one kept";
        } else {
            ASSERT_EQ(queueJobs(2).size(), 1u);
            EXPECT_EQ(subFileText(queueJobs(2)[0], 0), c.document);
        }
        backChannelTexts(back_);
        EXPECT_TRUE(fatals().empty());
    }
}

// A resource document takes the disk's room as a print document does: with
// no room beside what the server keeps it is cancelled, whatever its size,
// and the library stays as it was; one held on the disk (its room set aside
// when it came) is stored.
TEST_F(FullDiskSpoolerTest, AResourceDocumentNeedsTheRoomAPrintDocumentNeeds)
{
    const std::string resource = "%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset Small 1 0\n%%EndResource\n";
    testing::internal::CaptureStdout();
    EXPECT_EQ(spool({{resource, true}}, 1), 0);
    std::fflush(stdout);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("SPOOL: no room on the disk for the resource\n"), std::string::npos) << console;
    EXPECT_FALSE(exists("spool/pslib/lib00000.ps"));
    EXPECT_FALSE(exists("spool/pslib/pslib.map"));
    int records = 0;
    PQMForAllJobs([](PQMJobInfo*, void* n, int) { return ++*static_cast<int*>(n), 0; }, &records);
    EXPECT_EQ(records, 0) << "the cancelled job was destroyed";

    EXPECT_EQ(spool({{resource, true}}, 1, pumpTcp(false)), 0);
    EXPECT_EQ(get("spool/pslib/lib00000.ps"), resource);
    backChannelTexts(back_);
    EXPECT_TRUE(fatals().empty());
}

TEST_F(FullDiskSpoolerTest, AResourceThatCannotBeWrittenCancelsTheJob)
{
    // The disk keeps 100 KB free; the resource needs more.
    putThroughDisk("filler", std::string((8u << 20) - (100u << 10), 'f'));
    std::vector<ScriptRead> script{{"%!PS-Adobe-3.0 Resource-ProcSet\n%%BeginResource: procset Big 1.0 0\n", false}};
    for (int i = 0; i < 75; ++i)
        script.push_back({std::string(4096, 'r'), false});
    script.push_back({"%%EndResource\n", true});
    script.push_back({"%!PS\nbody\n", true});
    EXPECT_EQ(spool(script, 1), 0);
    EXPECT_TRUE(queueJobs(1).empty());
    int records = 0;
    PQMForAllJobs([](PQMJobInfo*, void* n, int) { return ++*static_cast<int*>(n), 0; }, &records);
    EXPECT_EQ(records, 0) << "the cancelled job was destroyed";
    EXPECT_FALSE(exists("spool/pslib/lib00000.ps")) << "no half resource in the library";
    EXPECT_TRUE(fatals().empty()) << "the spooler was not stopped";
}

} // namespace
} // namespace spoolerTest
