// The controller's start on a fresh copy of the authored disk: the system
// dictionary is built for the board, the engine description follows the
// band size, the system tasks start one at a time in their order, and the
// system goes online even when the interpreter cannot start.
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "board/sysLib.h"
#include "host/service/diskFixture.h"
#include "host/service/dictLib.h"
#include "host/service/strRes.h"
#include "host/service/rodaResource.h"
#include "host/system/pfile.h"
#include "host/system/startup.h"
#include "output/compress.h"
#include "host/system/sysStat.h"
#include "host/system/system.h"
#include "output/q415Engine.h"
#include "platform/board.h"
#include "platform/copier.h"
#include "platform/sim.h"
#include "platform/eeprom.h"
#include "platform/memPart.h"
#include "panel/panel.h"
#include "panel/systemSetup.h"
#include "platform/panelPort.h"
#include "server/despooler.h"
#include "host/service/files.h"
#include "host/service/messages.h"
#include "host/interp/videoLib.h"
#include "host/system/startupTasks.h"
#include "net/appletalk/atalk.h"
#include "net/netware/ipx.h"
#include "output/compressOnHost.h"
#include "output/q415.h"
#include "server/jobLog.h"
#include "support/stepClock.h"

namespace startupTest {
namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class StartupTest : public DiskTest {
protected:
    void SetUp() override
    {
        DiskTest::SetUp();
        // The board as the boot leaves it, with 32 MB and the copier on.
        sim::boardReset();
        sysBoardReset();
        boardSetMemBanks(16, 16);
        init_mem_size();
        sysHwInit();
        sim::copierInstall();
        sim::copierReset();
        sim::copierSetOutDir(root_ + "/out");
        q415ModuleReset();
        dictSetSystemName(nullptr);
        std::filesystem::copy(repoDisk(), root_ + "/disk",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        eepromSetFile(root_ + "/eeprom.bin");
    }
    void TearDown() override
    {
        // The queues of the tasks started here die with the kernel.
        setupDone = 0;
        PRINTFILEEnd();
        compressReset();
        S_FrameBuffersReset();
        despoolerReset();
        zuvuDudaravuvoEnd();
        // The network stacks a start brought up: each starts only once a
        // process, and its task dies with the kernel, so the next test's
        // start would find it started and run without it.
        atalkReset();
        ipxReset();
        q415ModuleReset();
        sim::copierReset();
        eepromSetFile("");
        strFreeStringTable(sysLCDStrs, kStringTableSize);
        strFreeStringTable(sysRegularStrs, kStringTableSize);
        DiskTest::TearDown();
    }
    std::uint64_t capacity() const override { return 64ull << 20; }

    static std::filesystem::path repoDisk()
    {
        return std::filesystem::path(VZT_SOURCE_DIR) / "disk";
    }

    // The initdict line for key set to value.
    void setInitdict(const std::string& key, const std::string& value)
    {
        std::string text = get("initdict");
        std::size_t at = text.find(key + "=");
        ASSERT_NE(at, std::string::npos) << key;
        std::size_t end = text.find('\n', at);
        text.replace(at, end - at, key + "=" + value);
        put("initdict", text);
    }

    // Lays the disk out as the build does for its default disk (the
    // first-time setup done without the panel): the start waits for no key.
    void layOutAsTheBuildDoes()
    {
        std::filesystem::path layout = repoDisk().parent_path() / "cmake" / "setupDone.cmake";
        std::string command = "cmake -DDISK=" + root_ + "/disk -P " + layout.string();
        HostWait w;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    // Runs the start-up until it has gone online (it lowers itself to the
    // key loop's priority) and the panel shows it; whether it did.
    bool startUntilOnline(std::initializer_list<int> keys = {})
    {
        sim::panelPortReset(); // the panel powers up with the board
        std::vector<int> pending(keys);
        TaskId t = taskSpawn("startup", 5, VX_FP_TASK, 10000, systemMain);
        // The ticks come as from the board's timer, not from this task.
        bool online = tickAsTimerUntil(
            [t, &pending] {
                // Each key once the start-up waits for one.
                if (!pending.empty() && panelAwaitingKey()) {
                    panelInjectKey(pending.front());
                    pending.erase(pending.begin());
                }
                int priority = 0;
                return taskPriorityGet(t, &priority) == OK && priority == 40 && sysStatusOutstanding() == 0 &&
                       !sysStatusRedrawWaits() && !tlcdDrawing();
            },
            20000);
        if (online) {
            // The last screen shows on the console once it held.
            HostWait w;
            std::thread([] { kernelClockStep(3); }).join();
        }
        return online;
    }
};

TEST_F(StartupTest, AFreshDiskIsSetUpForTheBoardAndWithoutTheInterpreterConfigurationTakesNoJobs)
{
    // No TCP listener: the test binds no port.  No AppleTalk listeners:
    // their names alone would take 140 periods of probes.  No configuration
    // file: the interpreter task stops at once and the start goes on, but
    // takes no jobs.
    setInitdict("ENABLE_TCPIP", "No");
    setInitdict("ENABLE_ATALK", "No");
    std::filesystem::remove(host("pesko/morvo.cfg"));
    std::filesystem::remove(host("q415/q415.epd"));
    put("pesko/fonts/shipped.t1", "outline");
    put("pesko/Resource/Font/Shipped", "font");
    // A fresh disk waits at the setup dialogue for its first-time setup:
    // back at its top menu goes on.
    testing::internal::CaptureStdout();
    bool online = startUntilOnline({6});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(online) << out;
    // The fonts and resources the controller ships get their read-only
    // marks once: the marker is made without a release file too, so that
    // what jobs put there later is never marked.
    EXPECT_EQ(S_FileIsRdOnly("/scsi0/pesko/fonts/shipped.t1"), 1);
    EXPECT_EQ(S_FileIsRdOnly("/scsi0/pesko/Resource/Font/Shipped"), 1);
    EXPECT_EQ(readFile(host("markRdOnly")), "1.0AD\n");
    unmarkRdOnly("/scsi0/pesko/fonts");
    unmarkRdOnly("/scsi0/pesko/Resource");
    // The system dictionary that was missing is named.
    EXPECT_NE(out.find("startup: the system dictionary /scsi0/DA_Zuraru is missing: made anew from /scsi0/initdict"),
              std::string::npos)
        << out;

    int value = 0;
    EXPECT_EQ(dictReadInt(SYSDICT, "PHYS_MEMSIZE", &value), 0);
    EXPECT_EQ(value, 33554432);
    EXPECT_EQ(dictReadInt(SYSDICT, "BAND_SIZE", &value), 0);
    EXPECT_EQ(value, 256) << "128 from initdict becomes 256 above 16 MB";
    char text[kDictValueSize] = {};
    EXPECT_EQ(dictRead(SYSDICT, "FIRST_TIME", text), 0);
    EXPECT_STREQ(text, "No") << "the first-time setup ran";
    EXPECT_EQ(dictRead(SYSDICT, "SWREVISION", text), 0);
    EXPECT_STREQ(text, "Unknown") << "no release file";
    EXPECT_EQ(readFile(host("q415/q415.epd")), readFile(host("q415/q415256.epd")));

    // A controller that cannot print starts neither its despooler nor its
    // listeners, and says why.
    EXPECT_EQ(startupTasksStarted(), (std::vector<std::string>{"sysStat", "pfile", "status", "compress", "roda"}));
    EXPECT_NE(out.find("RODA: the configuration file /scsi0/pesko/morvo.cfg is missing"), std::string::npos) << out;
    EXPECT_NE(out.find("startup: the controller cannot print, the configuration file /scsi0/pesko/morvo.cfg is "
                       "missing: it takes no jobs\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("the controller is online"), std::string::npos) << out;
    for (const char* name : {"AppleTalk", "ipxTask", "joblog", "sysDisp", "startup"})
        EXPECT_EQ(taskIdVerify(taskNameToId(name)), OK) << name << " runs";

    // The panel: status string 80, then 3 (starting up), then why it
    // cannot print.  The console shows a screen that held a while; string
    // 80 may be replaced too soon for that.
    std::size_t please = out.find(std::string("LCD |") + std::string(GetStringforIndex(80)).substr(0, 10));
    std::size_t starting = out.find(std::string("LCD |") + std::string(GetStringforIndex(3)).substr(0, 10));
    std::size_t idle = out.find("LCD |Cannot print    |no morvo.cfg");
    ASSERT_NE(starting, std::string::npos) << out;
    ASSERT_NE(idle, std::string::npos) << out;
    if (please != std::string::npos) {
        EXPECT_LT(please, starting);
    }
    EXPECT_LT(starting, idle);
    EXPECT_EQ(printer_state, 0u);
}

// A start that misses what a lost system dictionary is made from, or the
// panel's regular strings, names each on the console and goes on.
TEST_F(StartupTest, AStartThatMissesItsFilesNamesEach)
{
    setInitdict("ENABLE_TCPIP", "No");
    setInitdict("ENABLE_ATALK", "No");
    std::filesystem::remove(host("pesko/morvo.cfg"));
    ASSERT_NO_FATAL_FAILURE(layOutAsTheBuildDoes());
    std::filesystem::remove(host("initdict"));
    std::filesystem::remove(host("lcdstr/regularstrs"));
    testing::internal::CaptureStdout();
    bool online = startUntilOnline();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(online) << out;
    for (const char* said : {"startup: the initial dictionary /scsi0/initdict is missing",
                             "startup: the string table /scsi0/lcdstr/regularstrs is missing"})
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
}

// A board whose engine cannot be set up (its FPGA configuration is gone):
// the start-up says on the console that the engine cannot start and goes
// online all the same.  A job's page then finds no engine: the compression
// task gives its buffer back and the job ends with the engine's error in
// its record, with no page logged printed.
TEST_F(StartupTest, AnEngineThatCannotStartIsShownAndItsJobsDoNotCountAsPrinted)
{
    setInitdict("ENABLE_TCPIP", "No");
    setInitdict("ENABLE_ATALK", "No");
    std::filesystem::remove(host("pesko/morvo.cfg"));
    std::filesystem::remove(host("q415/q415.rbt"));
    // No setup dialogue: what an earlier start in this process left of the
    // panel's menus has no say in this one.
    ASSERT_NO_FATAL_FAILURE(layOutAsTheBuildDoes());
    testing::internal::CaptureStdout();
    bool online = startUntilOnline();
    jobLogCallsClear();
    MsgQId reply = msgQCreate(8, kTaskMsgLength, MSG_Q_FIFO);
    const auto answer = [reply] {
        TaskMsg m{};
        bool got = tickAsTimerUntil([&] { return msgQReceive(reply, &m, sizeof m, NO_WAIT) != ERROR; }, 1000);
        return got ? m.type : -1;
    };
    // A colour page of job 7 as the interpreter hands it over, in bands.
    RasterPage page;
    page.width = 64;
    page.height = 32;
    page.bytes.assign(page.stride() * page.height, 0x40);
    PageRecord rec = colourBandRecord(page, 16, 7);
    int newJob = -1, endOfJob = -1;
    if (online) {
        compressNewJob(reply);
        newJob = answer();
        CompressTaskOnHost{}.sendBands(page, 16, rec);
        compressEndOfJob(reply);
        endOfJob = answer();
        video_EOJ(nullptr, 7);
    }
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(online) << out;
    EXPECT_NE(out.find("startup: the print engine cannot start\n"), std::string::npos) << out;
    EXPECT_FALSE(q415Started);
    EXPECT_EQ(newJob, NotifyNewJob);
    EXPECT_EQ(endOfJob, NotifyEndOfJob);
    EXPECT_NE(out.find("the print engine is not running, job 7 does not print"), std::string::npos) << out;
    CompBlock blocks[kCompSlots];
    EXPECT_EQ(S_CompBlocks(blocks), 0) << "the refused page's compressed buffer is back";

    std::vector<std::pair<int, std::string>> events;
    for (const JobLogCall& c : jobLogCalls())
        if (c.job == 7)
            events.emplace_back(c.event, c.text);
    EXPECT_EQ(events, (std::vector<std::pair<int, std::string>>{{kJobLogErrorText, kEngineNotRunningError},
                                                                 {kJobLogFinished, ""}}))
        << "the error, then the end: no page logged";
}

// The default disk as the build lays it out (first-time setup done without
// the panel) goes online without waiting for keys, and its configuration
// page has a listing to print; a listing the disk has is kept.
TEST_F(StartupTest, TheBuildsDefaultDiskGoesOnlineWithAConfigurationListing)
{
    setInitdict("ENABLE_TCPIP", "No");
    setInitdict("ENABLE_ATALK", "No");
    std::filesystem::remove(host("pesko/morvo.cfg"));
    ASSERT_NO_FATAL_FAILURE(layOutAsTheBuildDoes());
    ASSERT_FALSE(exists("pspages/configlist.ps"));
    testing::internal::CaptureStdout();
    bool online = startUntilOnline();
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(online) << "no setup keys wait: " << out;
    std::string listing = readFile(host("pspages/configlist.ps"));
    std::string header = readFile(host("pspages/configheader.ps"));
    ASSERT_FALSE(header.empty());
    EXPECT_EQ(listing.compare(0, header.size(), header), 0) << listing;
    EXPECT_NE(listing.find(std::string("\t") + GetRegularStringforIndex(24) + "\tZTE\n"), std::string::npos)
        << listing;

    // A later start keeps the listing there is.
    put("pspages/configlist.ps", "%!kept\n");
    setupListingWhenMissing();
    EXPECT_EQ(get("pspages/configlist.ps"), "%!kept\n");
}

// The dictionary follows the board at each start: a new memory size
// rebuilds it from initdict (a missing one is only written), the band size follows the memory, and the
// revision keys are filled in when missing.
TEST_F(StartupTest, TheDictionaryFollowsTheBoard)
{
    struct Case {
        const char* name;
        int bank;           // MB in each of the two banks
        const char* stored; // the dictionary before the start
        bool release;       // "/scsi0/release.version" exists
        int setup;          // isSetupDone's answer
        const char* band;   // "BAND_SIZE" after, null for missing
        const char* sw;     // "SWREVISION" after
        const char* kept;   // "KEPT" after, null for gone
    };
    const Case cases[] = {
        {"128 on 32 MB becomes 256", 16, "PHYS_MEMSIZE=33554432\nBAND_SIZE=128\nFIRST_TIME=No\nKEPT=1\n", false, 0,
         "256", "Unknown", "1"},
        {"256 on 16 MB becomes 128", 8, "PHYS_MEMSIZE=16777216\nBAND_SIZE=256\nFIRST_TIME=No\nKEPT=1\n", true, 0,
         "128", "2.1B", "1"},
        {"frame mode stays", 16, "PHYS_MEMSIZE=33554432\nBAND_SIZE=0\nFIRST_TIME=No\nKEPT=1\n", false, 0, "0",
         "Unknown", "1"},
        {"a missing band size", 16, "PHYS_MEMSIZE=33554432\nFIRST_TIME=No\nKEPT=1\n", false, 0, "256", "Unknown",
         "1"},
        {"first-time setup asked", 16, "PHYS_MEMSIZE=33554432\nBAND_SIZE=256\nFIRST_TIME=Yes\nKEPT=1\n", false, 1,
         "256", "Unknown", "1"},
        {"new memory rebuilds", 16, "PHYS_MEMSIZE=16777216\nBAND_SIZE=128\nFIRST_TIME=No\nKEPT=1\n", false, 1,
         "256", "Unknown", nullptr},
        // A dictionary cut before its memory size says nothing of a new
        // board: it keeps what it holds.
        {"a missing memory size is written", 16, "BAND_SIZE=256\nFIRST_TIME=No\nKEPT=1\n", false, 0, "256",
         "Unknown", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        boardSetMemBanks(c.bank, c.bank);
        init_mem_size();
        put("seed", c.stored);
        std::filesystem::remove(host("release.version"));
        if (c.release)
            put("release.version", "2.1B build 7\nsecond line\n");
        dictDelete(SYSDICT);
        ASSERT_EQ(dictLoad(SYSDICT, "/scsi0/seed"), 0);
        EXPECT_EQ(isSetupDone(), c.setup);
        char value[kDictValueSize] = {};
        int found = dictRead(SYSDICT, "BAND_SIZE", value);
        EXPECT_EQ(found == 0 ? std::string(value) : std::string("(missing)"), c.band ? c.band : "(missing)");
        EXPECT_EQ(dictRead(SYSDICT, "SWREVISION", value), 0);
        EXPECT_STREQ(value, c.sw);
        EXPECT_EQ(dictRead(SYSDICT, "HWREVISION", value), 0);
        found = dictRead(SYSDICT, "KEPT", value);
        EXPECT_EQ(found == 0 ? std::string(value) : std::string("(gone)"), c.kept ? c.kept : "(gone)");
        EXPECT_EQ(dictReadInt(SYSDICT, "PHYS_MEMSIZE", &found), 0);
        EXPECT_EQ(std::uint32_t(found), getMemSize());
    }
}

// A software update waits for the operator: with a yes the archive replaces
// the controller's files (the dictionary, the queues, the interpreter's
// persistent files go; the fonts lose their read-only marks) and the
// controller restarts; with a no, or with updates off in the dictionary,
// nothing changes and the archive stays for the next start.
TEST_F(StartupTest, ASoftwareUpdateIsAppliedOnlyWhenTheOperatorSaysYes)
{
    struct Case {
        const char* name;
        const char* enable;     // "ENABLE_UPDATE", null for missing
        std::vector<int> keys;  // pressed at the question
        bool applied;
    };
    const Case cases[] = {
        {"yes (the first answer)", nullptr, {5}, true},
        {"yes with updates on", "Yes", {4, 3, 5}, true},
        {"no", nullptr, {4, 5}, false},
        {"back", nullptr, {6}, false},
        {"updates off: not asked", "No", {}, false},
    };
    // The archive: a new release file and a font, made by the host's tar.
    std::filesystem::create_directories(root_ + "/tree/pesko/fonts");
    put("../tree/release.version", "9.9Z\n");
    put("../tree/pesko/fonts/new.t1", "font");
    ASSERT_EQ(std::system(("cd " + root_ + "/tree && tar --format=v7 -cf ../update.bin release.version pesko").c_str()),
              0);
    static int restarts;
    rebootSetRestart([] { ++restarts; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restarts = 0;
        std::filesystem::copy_file(root_ + "/update.bin", host("update.bin"),
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::remove(host("release.version"));
        std::filesystem::remove(host("DA_Zuraru"));
        dictInit();
        initString();
        sim::panelPortReset();
        PMInit();
        if (c.enable)
            dictWrite(SYSDICT, "ENABLE_UPDATE", c.enable);
        put("spool/lpq1/job1", "queued");
        put("q415/q415/PSparams", "persistent");
        put("markRdOnly", "1.0");
        put("pesko/fonts/old.t1", "font");
        markRdOnly("/scsi0/pesko/fonts");
        for (int key : c.keys)
            ASSERT_EQ(panelInjectKey(key), OK);

        testing::internal::CaptureStdout();
        {
            // The panel's keys are read at the clock's ticks, which come
            // from the board's timer while the start-up waits for a key.
            std::atomic<bool> done{false};
            TaskId reader = taskIdSelf();
            std::thread ticker([&done, reader] {
                while (!done) {
                    // A tick at a time, each once the reader sleeps again.
                    if (panelReadingKeys() && !taskIsReady(reader))
                        kernelClockStep(1);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            S_UpdateSoftware();
            {
                HostWait w;
                done = true;
                ticker.join();
            }
            kernelClockStep(3); // the last screen holds
        }
        std::string out = testing::internal::GetCapturedStdout();

        EXPECT_EQ(restarts, c.applied ? 1 : 0);
        EXPECT_EQ(std::filesystem::exists(host("update.bin")), !c.applied);
        EXPECT_EQ(std::filesystem::exists(host("DA_Zuraru")), !c.applied);
        EXPECT_EQ(std::filesystem::exists(host("spool/lpq1/job1")), !c.applied);
        EXPECT_EQ(std::filesystem::exists(host("q415/q415")), !c.applied);
        EXPECT_EQ(std::filesystem::exists(host("markRdOnly")), !c.applied);
        EXPECT_EQ(S_FileIsRdOnly("/scsi0/pesko/fonts/old.t1"), c.applied ? 0 : 1);
        EXPECT_EQ(readFile(host("release.version")), c.applied ? "9.9Z\n" : "");
        EXPECT_EQ(readFile(host("pesko/fonts/new.t1")), c.applied ? "font" : "");
        EXPECT_EQ(c.keys.empty(), out.find("updates are off") != std::string::npos) << out;
        if (c.applied) {
            std::size_t asked = out.find(std::string("LCD |") + std::string(GetStringforIndex(208)).substr(0, 10));
            std::size_t updating = out.find(std::string("LCD |") + std::string(GetStringforIndex(209)).substr(0, 10));
            std::size_t restarting = out.find(std::string("LCD |") + std::string(GetStringforIndex(211)).substr(0, 10));
            // The screen of the update may be replaced too soon to show.
            ASSERT_NE(asked, std::string::npos) << out;
            ASSERT_NE(restarting, std::string::npos) << out;
            EXPECT_LT(asked, restarting);
            if (updating != std::string::npos) {
                EXPECT_LT(asked, updating);
                EXPECT_LT(updating, restarting);
            }
        }
        EXPECT_FALSE(panelAwaitingKey());
        std::filesystem::remove(host("pesko/fonts/new.t1"));
        unmarkRdOnly("/scsi0/pesko/fonts");
        strFreeStringTable(sysLCDStrs, kStringTableSize);
        strFreeStringTable(sysRegularStrs, kStringTableSize);
    }
    rebootReset();
}

// The IPX frame type follows the dictionary; case counts.
TEST_F(StartupTest, TheIPXFrameTypeFollowsTheDictionary)
{
    dictInit();
    const std::pair<const char*, int> cases[] = {
        {"ETHERNET_802_2", 2}, {"ETHERNET_II", 0}, {"ETHERNET_802_3", 1}, {"ethernet_ii", 1}, {"", 1},
    };
    for (const auto& [value, type] : cases) {
        dictWrite(SYSDICT, "NOVELLFRAMETYPE", value);
        EXPECT_EQ(startupSetIPXFrameType(), type) << value;
        EXPECT_EQ(ipxFrameType, type) << value;
    }
}

// A disk folder that is not there, or a file named as one, is refused as a
// bad argument: the program says so and ends with a failure, and makes no
// folder, where it used to make an empty one and go online on it without
// a system dictionary.
TEST(StartupCommandLine, AMissingDiskFolderIsRefused)
{
    std::filesystem::path work = std::filesystem::temp_directory_path() /
                                 ("vzt-missing-disk-" + std::to_string(::getpid()));
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    std::ofstream(work / "file") << "not a folder";
    const std::pair<std::string, std::string> cases[] = {
        {(work / "missing").string(), "does not exist"},
        {(work / "missing" / "deeper").string(), "does not exist"},
        {(work / "file").string(), "is not a folder"},
    };
    for (const auto& [disk, why] : cases) {
        std::string err = (work / "err").string();
        // A guard against a program that goes on (it used to go online).
        std::string command = "timeout 120 " + std::string(VZT5_PROGRAM) + " --disk '" + disk + "' --out '" + (work / "out").string() +
                              "' < /dev/null > /dev/null 2> '" + err + "'";
        int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << command;
        EXPECT_EQ(WEXITSTATUS(status), 2) << disk;
        std::string said = readFile(err);
        EXPECT_NE(said.find("vzt5: the disk folder " + disk + " " + why), std::string::npos) << said;
        EXPECT_NE(said.find("usage: vzt5"), std::string::npos) << said;
    }
    EXPECT_FALSE(std::filesystem::exists(work / "missing")) << "no folder is made";
    EXPECT_FALSE(std::filesystem::exists(work / "out"));
    std::filesystem::remove_all(work);
}

} // namespace
} // namespace startupTest
